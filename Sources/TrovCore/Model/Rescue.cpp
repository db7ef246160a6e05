#include "TrovCore/Model/Rescue.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "Platform/DateFormat.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/Format.hpp"

namespace fs = std::filesystem;

namespace trov::Rescue {

namespace {

constexpr const char* dayPattern = "d MMM yyyy";
constexpr int lastNumber = 99;

bool anythingAt(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// "name", "name 2", … "name 99": a folder's whole name is numbered, a file's
// before its extension ("a 2.txt").
fs::path numbered(const fs::path& folder, const fs::path& name, int n, bool isFolder) {
  if (n == 1) return folder / name;
  const std::string suffix = " " + std::to_string(n);
  if (isFolder || !name.has_extension() || name.stem().empty())
    return folder / (name.string() + suffix);
  return folder / (name.stem().string() + suffix + name.extension().string());
}

std::vector<fs::path> children(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  // A listing that fails part way is no proof that nothing else is there.
  if (ec) throw FileError("cannot list " + folder.string() + ": " + ec.message(), ec.value());
  return out;
}

// Copies `child` into `folder` under a hidden temporary name, so that nothing
// half-copied ever stands under a real name; returns that name.
fs::path copyAside(const fs::path& child, const fs::path& folder) {
  const fs::path temp =
      folder / ("." + child.filename().string() + "." + Uuid::random().uuidString() + ".rescue");
  std::error_code ec;
  fs::copy(child, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    throw FileError(
        "cannot copy " + child.string() + " to " + folder.string() + ": " + ec.message(),
        ec.value());
  }
  return temp;
}

// Puts `item` into `folder` under the first free name from `name` on; never
// replaces what is there. Throws the last error when no name is free.
void placeUnderFreeName(const fs::path& item, const fs::path& folder, const fs::path& name,
                        bool isFolder) {
  for (int n = 1;; ++n) {
    try {
      moveWithoutReplacing(item, numbered(folder, name, n, isFolder));
      return;
    } catch (const FileError& e) {
      if (e.code() != EEXIST || n == lastNumber) throw;
    }
  }
}

void rescueChild(const fs::path& child, const fs::path& target) {
  const fs::path name = child.filename();
  const bool isFolder = fs::is_directory(fs::symlink_status(child));
  try {
    placeUnderFreeName(child, target, name, isFolder);
    return;
  } catch (const FileError& e) {
    if (e.code() == EEXIST) throw;  // every name taken: the child stays where it is
  }
  // The move failed (another file system, say): copy, then let go of the original.
  const fs::path copy = copyAside(child, target);
  try {
    placeUnderFreeName(copy, target, name, isFolder);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(child, ignored);  // when this fails the child is safe in both places
}

}  // namespace

std::string Kept::sentence() const {
  return Format::count(files, "file") + " that had not been sent yet are in " +
         folder.filename().string() + " in your Downloads.";
}

fs::path downloads(const Folders& folders) {
  return folders.downloads;
}

std::string folderName(Date on, const std::optional<std::string>& timeZone) {
  static const DateFormatter machineZone(dayPattern);
  const std::string day = timeZone ? formatDate(on, dayPattern, timeZone) : machineZone.format(on);
  return std::string(folderPrefix) + " " + day;
}

std::optional<Kept> keep(const fs::path& from, const fs::path& in, Date on) {
  if (!anythingAt(from)) return std::nullopt;
  const std::vector<fs::path> items = children(from);
  std::error_code ignored;
  if (items.empty()) {
    fs::remove(from, ignored);
    return std::nullopt;
  }

  const fs::path name = folderName(on);
  fs::path target = in / name;
  for (int n = 2; n <= lastNumber && anythingAt(target); ++n) target = numbered(in, name, n, true);
  createFolder(target);

  for (const auto& child : items) rescueChild(child, target);
  // Only when empty: anything that came in after the listing stays.
  fs::remove(from, ignored);

  const Count counted = count(target);
  return Kept{target, counted.files, counted.bytes};
}

Count count(const fs::path& folder) {
  Count counted;
  visitTree(folder, [&](const fs::path&, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return;
    counted.files += 1;
    counted.bytes += static_cast<std::int64_t>(info.st_size);
  });
  return counted;
}

}  // namespace trov::Rescue
