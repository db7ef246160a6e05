#include "TrovCore/Update/UpdateSwap.hpp"

#include <filesystem>
#include <vector>

namespace trov::UpdateSwap {

std::string quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string script(std::string_view installed, std::string_view staged, std::string_view version,
                   int pid, bool relaunch, std::string_view log, const Tools& tools, int tries) {
  const std::string mv = quote(tools.mv);
  const std::string cp = quote(tools.cp);
  const std::string rm = quote(tools.rm);
  const std::string chmod = quote(tools.chmod);
  // Beside the staged build: there while the installed app is moved aside.
  const std::string mark = quote(
      (std::filesystem::path(std::string(staged)).parent_path() / "swap-in-progress").string());
  const std::string tool = quote(tools.lsregister);
  const std::string trov = "\"$INSTALLED/Contents/MacOS/Trov\"";
  // printf, never echo: a backslash in a path must not cut or split a line.
  const std::vector<std::string> lines = {
      "#!/bin/sh",
      "# Written by Trov to swap itself over, and deleted when it has. The app that",
      "# wrote it is on its way out: this waits for it to go, puts the staged build",
      "# in place with a rename, and puts the old one back if anything goes wrong.",
      "set -u",
      "INSTALLED=" + quote(installed),
      "STAGED=" + quote(staged),
      "LOG=" + quote(log),
      "VERSION=" + quote(version),
      "MARK=" + mark,
      "NEW=\"$INSTALLED.new\"",
      "OLD=\"$INSTALLED.old\"",
      "say() { printf '%s\\n' \"$(" + quote(tools.date) +
          " '+%d %b %Y %H:%M:%S')  $1\" >> \"$LOG\" 2>/dev/null; }",
      // The script becomes the relaunched Trov, which so keeps the script's
      // own session and the default signal handling.
      relaunch ? "relaunch() { if [ -x " + trov + " ]; then exec " + trov +
                     " </dev/null >/dev/null 2>&1; fi; }"
               : "relaunch() { true; }",
      "fail() { say \"Update: $1\"; clear_away \"$NEW\"; relaunch; exit 1; }",
      // A folder its owner may not write (a build may hold one) is opened
      // first, so that nothing is left for want of it.
      "clear_away() { [ -L \"$1\" ] || " + chmod + " -R u+rwX \"$1\" 2>/dev/null; " + rm +
          " -rf \"$1\"; }",
      "there() { [ -e \"$1\" ] || [ -L \"$1\" ]; }",
      "",
      "# Waiting for the app to finish quitting, a fifth of a second at a time. The",
      "# trov stays in the file manager, so an extension inside the bundle may still",
      "# be loaded; the swap is a rename, which leaves a mapped binary where it is.",
      "n=0",
      "while " + quote(tools.kill) + " -0 " + std::to_string(pid) + " 2>/dev/null; do",
      "  n=$((n + 1)); [ \"$n\" -gt " + std::to_string(tries) +
          " ] && { say \"Update: Trov is still running; left the installed app alone\"; exit 1; }",
      "  " + quote(tools.sleep) + " 0.2",
      "done",
      "",
      "# A swap killed between the two renames below leaves the installed app as",
      "# .old and nothing where it belongs. Put it back before anything else: that",
      "# is a computer with no Trov installed until this runs. Only a swap that",
      "# noted it was between its renames left a whole app there; a .old without",
      "# the note is what a clean-up could not finish, never to be installed.",
      "if [ ! -d \"$INSTALLED\" ] && [ -f \"$MARK\" ] && [ -x \"$OLD/Contents/MacOS/Trov\" ]; then",
      "  " + mv + " -T \"$OLD\" \"$INSTALLED\" && " + rm +
          " -f \"$MARK\" && say \"Update: put the previous Trov back after a swap that was "
          "interrupted\"",
      "fi",
      "",
      "[ -d \"$STAGED\" ] || fail \"the staged build is gone\"",
      "[ -d \"$INSTALLED\" ] || fail \"$INSTALLED is not there any more\"",
      rm + " -f \"$MARK\"",
      "# What an earlier swap left must be gone: a rename onto a folder that stays",
      "# would fail, and an app moved into it would be lost.",
      "for left in \"$NEW\" \"$OLD\"; do",
      "  clear_away \"$left\"",
      "  there \"$left\" && fail \"could not clear away $left; left the installed app alone\"",
      "done",
      cp + " -a \"$STAGED\" \"$NEW\" || fail \"could not copy the staged build into place\"",
      "[ -x \"$NEW/Contents/MacOS/Trov\" ] || fail \"the copy has no Trov in it\"",
      "",
      ": > \"$MARK\" || fail \"could not note the swap in $MARK\"",
      mv + " -T \"$INSTALLED\" \"$OLD\" || { " + rm +
          " -f \"$MARK\"; fail \"could not move the installed app aside\"; }",
      "if ! " + mv + " -T \"$NEW\" \"$INSTALLED\"; then",
      "  " + mv + " -T \"$OLD\" \"$INSTALLED\" && " + rm +
          " -f \"$MARK\" && fail \"could not put the new app in place; the old one is back\"",
      "  fail \"could not put the new app in place, and the old one is still at $OLD\"",
      "fi",
      "# Renamed out of the way, not removed: a folder that would not go must not",
      "# keep the old app from its place.",
      "if [ ! -x \"$INSTALLED/Contents/MacOS/Trov\" ]; then",
      "  " + mv + " -T \"$INSTALLED\" \"$NEW\" && " + mv + " -T \"$OLD\" \"$INSTALLED\" && " + rm +
          " -f \"$MARK\" && fail \"the new app would not run; the old one is back\"",
      "  fail \"the new app would not run, and the old one is still at $OLD\"",
      "fi",
      rm + " -f \"$MARK\"",
      "",
      "# The system is told about the bundle that is there now, where it has a",
      "# registration tool, so the extensions and menu entries are the new ones.",
      "[ -x " + tool + " ] && " + tool + " -f \"$INSTALLED\" >/dev/null 2>&1",
      "clear_away \"$OLD\"; clear_away \"$STAGED\"",
      "say \"Update: Trov is now $VERSION\"",
      "there \"$OLD\" && say \"Update: could not clear away $OLD\"",
      rm + " -f \"$0\"",
      "relaunch",
  };
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace trov::UpdateSwap
