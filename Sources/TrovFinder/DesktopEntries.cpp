#include "DesktopEntries.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace trov {
namespace {

struct Action {
  const char* id;     // as TrovFinder --action takes it
  const char* title;  // as the menus show it
};
constexpr Action kActions[] = {
    {"copylink", "Copy Trov Link"},
    {"share", "Share from the Trov…"},
    {"job", "File Under a Job Number…"},
};

// The program's path quoted for a desktop entry's Exec key.
std::string execQuoted(const std::filesystem::path& program) {
  std::string out = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
// The program's path quoted for a POSIX shell.
std::string shellQuoted(const std::filesystem::path& program) {
  std::string out = "'";
  for (const char c : program.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void put(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  try {
    if (readFile(file) == text) return;
    createFolder(file.parent_path());
    writeFileAtomically(file, text, mode);
  } catch (const std::exception&) {
  }
}

}  // namespace

void installDesktopEntries(const std::filesystem::path& program, const Folders& folders) {
  const auto exec = execQuoted(program);
  put(folders.configHome / "autostart" / "trov-finder.desktop",
      "[Desktop Entry]\nType=Application\nName=Trov in the file manager\nExec=" + exec +
          "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n",
      0644);

  std::string dolphin =
      "[Desktop Entry]\nType=Service\nMimeType=all/all;\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "X-KDE-Submenu=Trov\nActions=";
  for (const auto& a : kActions) dolphin += std::string(a.id) + ";";
  dolphin += "\n";
  for (const auto& a : kActions)
    dolphin += std::string("\n[Desktop Action ") + a.id + "]\nName=" + a.title + "\nExec=" + exec +
               " --action " + a.id + " %F\n";
  // Beside the application's own service menu (trov.desktop, which `make
  // install` writes), not over it: Dolphin shows both in one Trov submenu.
  put(folders.dataHome / "kio" / "servicemenus" / "trov-finder.desktop", dolphin, 0755);

  for (const auto& a : kActions) {
    // Nautilus hands the chosen paths, one a line, in an environment variable.
    put(folders.dataHome / "nautilus" / "scripts" / a.title,
        "#!/bin/sh\nset -f\nIFS='\n'\nexec " + shellQuoted(program) + " --action " + a.id +
            " $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n",
        0755);
    put(folders.dataHome / "nemo" / "actions" / (std::string("trov-") + a.id + ".nemo_action"),
        std::string("[Nemo Action]\nName=") + a.title + "\nExec=" + exec + " --action " + a.id +
            " %F\nSelection=notnone\nExtensions=any;\n",
        0644);
  }
}

}  // namespace trov
