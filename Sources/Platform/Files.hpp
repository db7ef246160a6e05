#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/UniqueFd.hpp"

namespace trov {

class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }  // errno

 private:
  int code_;
};

// How far a replaced file must last: through a crash of the computer (its
// bytes are flushed to the disk before it replaces the old one, which can
// take milliseconds), or through the death of the process only.
enum class Lasting { throughCrash, throughProcessDeath };

// Replaces `path` with `bytes` so readers see the old file or the new one,
// never a mix. The temporary file is created in the same folder with `mode`
// (exactly, whatever the umask) before any byte is written; without a mode it
// gets the usual 0666 less the umask. On failure the old file stays whole
// and FileError is thrown.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt,
                         Lasting lasting = Lasting::throughCrash);
// The same with the file's bytes in pieces, written one after the other
// (a large document need not be put together in memory first).
// `beforeReplacing` runs once the new bytes are whole (and flushed, as
// `lasting` asks) and just before they take `path`'s place; if it throws,
// nothing is replaced and the error goes on to the caller.
void writeFileAtomically(const std::filesystem::path& path,
                         std::span<const std::string_view> pieces,
                         std::optional<mode_t> mode = std::nullopt,
                         Lasting lasting = Lasting::throughCrash,
                         const std::function<void()>& beforeReplacing = {});

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Appends one line (a "\n" is added) in a single O_APPEND write, so lines
// from several processes never interleave. Creates the file with `mode`.
void appendLine(const std::filesystem::path& path, std::string_view line, mode_t mode = 0644);

// Creates the folder and its parents; gives the last one `mode` when given.
void createFolder(const std::filesystem::path& path, std::optional<mode_t> mode = std::nullopt);

// Renames `from` to `to` only when nothing is at `to`: an existing file or
// folder there is never replaced. Throws FileError (EEXIST when the name is
// taken, EXDEV when the two lie on different file systems).
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps what `a` and `b` name in one step (renameat2 with RENAME_EXCHANGE):
// at every instant each name holds one of the two, so a folder replaced
// this way is never missing, whatever moment a crash picks. Both must exist
// on one file system. Throws FileError; its code is EINVAL where the file
// system cannot exchange (nothing has moved then), as exchangeUnsupported
// tells.
void exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);
bool exchangeUnsupported(const FileError& error);

// Removes `path` and everything below it, links never followed. A folder
// its owner may not write or enter (an archive can unpack one of mode 0555
// or 0000) is opened to its owner first, so whoever made a tree can always
// take it away again. True when nothing is left at `path`.
bool removeTree(const std::filesystem::path& path);

// Calls `visit` for every entry below `folder` at every depth, hidden ones
// included, with its lstat (symbolic links are reported, never followed).
// A folder that cannot be listed is skipped and the walk goes on; false when
// `folder` itself cannot be listed.
bool visitTree(
    const std::filesystem::path& folder,
    const std::function<void(const std::filesystem::path& path, const struct stat& info)>& visit);

// An exclusive advisory lock on a lock file (flock), held until destroyed.
// The descriptor is close-on-exec so programs we start never inherit it.
class FileLock {
 public:
  // Blocks until the lock is ours.
  static FileLock acquire(const std::filesystem::path& path, mode_t mode = 0600);
  // Blocks until a shared lock is ours: many shared holders at once, none
  // while an exclusive one holds it.
  static FileLock acquireShared(const std::filesystem::path& path, mode_t mode = 0600);
  // Returns nothing when another holder has it.
  static std::optional<FileLock> tryAcquire(const std::filesystem::path& path, mode_t mode = 0600);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  void release();
  UniqueFd fd_;
};

// The user's standard folders, read from the XDG variables once. Components
// take the folder they need as an argument, so tests pass temporary ones.
struct Folders {
  std::filesystem::path dataHome;    // $XDG_DATA_HOME or ~/.local/share   (Application Support)
  std::filesystem::path stateHome;   // $XDG_STATE_HOME or ~/.local/state  (Logs)
  std::filesystem::path configHome;  // $XDG_CONFIG_HOME or ~/.config      (user defaults)
  std::filesystem::path downloads;   // $XDG_DOWNLOAD_DIR, the user-dirs entry, or ~/Downloads
  std::filesystem::path cacheHome;   // $XDG_CACHE_HOME or ~/.cache             (Caches)

  static Folders fromEnvironment();
  // Everything under one root, for tests.
  static Folders under(const std::filesystem::path& root);

  std::filesystem::path applicationSupport(std::string_view appFolder) const {
    return dataHome / appFolder;
  }
  std::filesystem::path logs(std::string_view appFolder) const {
    return stateHome / appFolder / "Logs";
  }
  std::filesystem::path caches(std::string_view bundleID) const { return cacheHome / bundleID; }
  // The application-group container: $TROV_GROUP_CONTAINER when set, else a
  // folder named after the group identifier under the data folder.
  std::filesystem::path groupContainer(std::string_view groupIdentifier) const;
};

}  // namespace trov
