/*
 * Wraps POSIX file calls for replacing, reading, appending, moving, locking, walking and removing
 * files, and works out the user's standard folders. Most failures leave through one helper as a
 * FileError carrying errno, while reading and tree walking report them in their return values. A
 * replacement goes through a temporary file beside the target: write, flush if asked, close, run
 * the caller's hook, then rename. Tree removal tries a plain delete first and changes permissions
 * only when that fails.
 */
#include "Platform/Files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace fs = std::filesystem;

namespace trov {

namespace {

// The default argument reads errno at the point of each call. A caller that closes or unlinks
// something first has to save errno and pass it, since that cleanup can overwrite it.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int err = errno) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(err), err);
}

// Every piece in order, as few calls as the kernel allows.
bool writeAll(int fd, std::span<const std::string_view> pieces) {
  constexpr std::size_t kBatch = 1024;  // IOV_MAX on Linux
  std::size_t next = 0;                 // the first piece not wholly written
  std::size_t offset = 0;               // bytes of it already written
  while (next < pieces.size()) {
    iovec batch[kBatch];
    int count = 0;
    for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(kBatch); ++i) {
      const std::size_t skip = i == next ? offset : 0;
      // Empty pieces take no slot in the batch, so a count of zero after this loop means nothing
      // is left to write.
      if (pieces[i].size() == skip) continue;
      batch[count++] = {const_cast<char*>(pieces[i].data()) + skip, pieces[i].size() - skip};
    }
    if (count == 0) break;
    const ssize_t n = ::writev(fd, batch, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may stop in the middle of a piece. With pieces of 5 and 7 bytes and 8 written, the
    // first uses up 5, next becomes 1 and offset 3, so the following batch starts with the last 4
    // bytes of the second piece.
    for (auto done = static_cast<std::size_t>(n); next < pieces.size();) {
      const std::size_t left = pieces[next].size() - offset;
      if (done < left) {
        offset += done;
        break;
      }
      done -= left;
      ++next;
      offset = 0;
    }
  }
  return true;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // The array's size counts its terminating zero, so 37 less 1 leaves the 36 usable characters.
  for (int i = 0; i < 10; ++i) s += chars[gen() % (sizeof chars - 1)];
  return s;
}

}  // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode,
                         Lasting lasting) {
  writeFileAtomically(path, std::span<const std::string_view>(&bytes, 1), mode, lasting);
}

void writeFileAtomically(const fs::path& path, std::span<const std::string_view> pieces,
                         std::optional<mode_t> mode, Lasting lasting,
                         const std::function<void()>& beforeReplacing) {
  // A bare file name has no parent path, so the current folder is used. The temporary file has to
  // share the target's folder because rename cannot cross file systems.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path temp;
  UniqueFd fd;
  // O_EXCL makes open fail if the name exists, so another writer's temporary file is not reused.
  // Only that collision leads to a new suffix, up to 20 times; other errors are thrown at once.
  for (int attempt = 0; attempt < 20 && !fd; ++attempt) {
    temp = folder / ("." + path.filename().string() + "." + randomSuffix() + ".tmp");
    // Created with the final mode (or narrower) so no moment shows it wider.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666)));
    if (!fd && errno != EEXIST) throwErrno("cannot create", temp);
  }
  if (!fd) throwErrno("cannot create", temp, EEXIST);

  // Saves errno before the cleanup, then reports the target's path rather than the temporary one.
  // Meant for failures while the descriptor is still open; the later steps do their own cleanup.
  auto fail = [&](const char* what) {
    const int err = errno;
    fd.reset();
    ::unlink(temp.c_str());
    throwErrno(what, path, err);
  };
  // The umask may have narrowed the mode; set it exactly as asked.
  if (mode && ::fchmod(fd.get(), *mode) != 0) fail("cannot set the mode of");
  if (!writeAll(fd.get(), pieces)) fail("cannot write");
  // The flush comes before the rename, so the target's name is not given to bytes that are still
  // only in memory.
  if (lasting == Lasting::throughCrash && ::fsync(fd.get()) != 0) fail("cannot flush");
  // Some file systems, NFS among them, report a failed write only at close, so the result is
  // checked while the old file is still in place.
  if (fd.close() != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throwErrno("cannot close", path, err);
  }
  if (beforeReplacing) {
    try {
      beforeReplacing();
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }
  // The rename swaps the name in one step, so a reader opening the path gets either the old file
  // or the complete new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throwErrno("cannot replace", path, err);
  }
}

// An empty file gives an empty string, not nullopt. An error partway through drops what was
// already read, so a caller does not take a part for the whole.
std::optional<std::string> readFile(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void appendLine(const fs::path& path, std::string_view line, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd) throwErrno("cannot open", path);
  std::string whole(line);
  whole += '\n';
  // One write call: O_APPEND places it whole at the end for every writer.
  const ssize_t n = ::write(fd.get(), whole.data(), whole.size());
  // Kept before the descriptor is reset, which may change errno.
  const int err = errno;
  fd.reset();
  if (n < 0) throwErrno("cannot append to", path, err);
  if (static_cast<size_t>(n) != whole.size()) throwErrno("short append to", path, EIO);
}

// A folder that already exists is no error, and it too gets the mode when one is given. The
// separate chmod makes the mode exact, since the umask does not apply to it.
void createFolder(const fs::path& path, std::optional<mode_t> mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw FileError("cannot create " + path.string() + ": " + ec.message(), ec.value());
  if (mode && ::chmod(path.c_str(), *mode) != 0) throwErrno("cannot set the mode of", path);
}

void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // Only EINVAL leads to the fallback. EEXIST and EXDEV are real answers about the two paths and
  // go to the caller.
  if (errno != EINVAL) throwErrno("cannot move " + from.string() + " to", to);
  // A file system without the no-replace rename: look first, then rename.
  struct stat st {};
  // lstat looks at the name itself, so even a symbolic link that points nowhere counts as taken.
  if (::lstat(to.c_str(), &st) == 0) throwErrno("cannot move " + from.string() + " to", to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0)
    throwErrno("cannot move " + from.string() + " to", to);
}

void exchangePaths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    throwErrno("cannot exchange " + a.string() + " and", b);
}

bool exchangeUnsupported(const FileError& error) {
  // EINVAL: a file system without the flag (NFS, many FUSE ones); the
  // others: a kernel or layer that knows no renameat2 at all.
  return error.code() == EINVAL || error.code() == ENOSYS || error.code() == EOPNOTSUPP;
}

namespace {

// Reports each entry before going into it, so a folder is visited ahead of its contents. The
// starting folder has depth 0, and recursion stops listing below depth 256.
bool visitBelow(const fs::path& folder,
                const std::function<void(const fs::path&, const struct stat&)>& visit, int depth) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || depth > 256) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat info {};
    // An entry can disappear between being listed and being examined; it is then passed over.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    visit(it->path(), info);
    // The lstat mode of a link is not a directory, which keeps links from being followed. The
    // nested result is ignored so that one unlistable folder does not end the walk.
    if (S_ISDIR(info.st_mode)) visitBelow(it->path(), visit, depth + 1);
  }
  return true;
}

UniqueFd lockBlocking(const fs::path& path, mode_t mode, int operation) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
  if (!fd) throwErrno("cannot open lock", path);
  // A signal can interrupt the wait, in which case it starts again; other errors are thrown.
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR) continue;
    throwErrno("cannot lock", path);
  }
  return fd;
}

// Gives every folder of the tree at `path` its owner's read, write and
// search bits, top down, so that each can be listed and emptied.
void openToOwner(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  // Adds only the owner's bits and keeps the rest: 0555 becomes 0755 and 0000 becomes 0700. This
  // must come before the listing below, which needs read and search permission.
  if ((info.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    openToOwner(it->path());
  }
}

}  // namespace

bool removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    openToOwner(path);
    ec.clear();
    fs::remove_all(path, ec);
  }
  struct stat info {};
  // The outcome is judged by whether the path is gone, not by the error code, so a path that never
  // existed also gives true. If lstat fails for another reason the answer is false.
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool visitTree(const fs::path& folder,
               const std::function<void(const fs::path&, const struct stat&)>& visit) {
  return visitBelow(folder, visit, 0);
}

FileLock FileLock::acquire(const fs::path& path, mode_t mode) {
  return FileLock(lockBlocking(path, mode, LOCK_EX));
}

FileLock FileLock::acquireShared(const fs::path& path, mode_t mode) {
  return FileLock(lockBlocking(path, mode, LOCK_SH));
}

std::optional<FileLock> FileLock::tryAcquire(const fs::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
  if (!fd) throwErrno("cannot open lock", path);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Busy is an expected outcome and returns nothing; failing to open or lock the file for
    // another reason throws.
    if (errno == EWOULDBLOCK) return std::nullopt;
    throwErrno("cannot lock", path);
  }
  return FileLock(std::move(fd));
}

FileLock::FileLock(FileLock&& other) noexcept = default;

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is let go before the other one is taken over, so this object does not
    // hold both.
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  // A flock lock belongs to the open file description, which a forked child shares. Unlocking
  // explicitly frees it at once, where closing alone would wait for the last copy of the
  // descriptor.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace {

fs::path homeFolder() {
  // An empty HOME counts as unset, and the user database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

fs::path envFolder(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (v && *v == '/') return v;
  return fallback;
}

// The download folder from user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> userDirsDownload(const fs::path& configHome, const fs::path& home) {
  std::ifstream in(configHome / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    // The key must start the line, so commented-out and indented entries are skipped.
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // With "$HOME/Downloads" the text after the variable is "/Downloads", and relative_path()
    // turns it into "Downloads". Joining the absolute form would replace the home folder instead
    // of extending it.
    if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
    // A relative or empty value is passed over and the search goes on to later lines.
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace

Folders Folders::fromEnvironment() {
  const fs::path home = homeFolder();
  Folders f;
  f.dataHome = envFolder("XDG_DATA_HOME", home / ".local/share");
  f.stateHome = envFolder("XDG_STATE_HOME", home / ".local/state");
  f.configHome = envFolder("XDG_CONFIG_HOME", home / ".config");
  f.cacheHome = envFolder("XDG_CACHE_HOME", home / ".cache");
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d == '/') {
    f.downloads = d;
  } else {
    // Needs configHome to be set already, since user-dirs.dirs is looked up there.
    f.downloads = userDirsDownload(f.configHome, home).value_or(home / "Downloads");
  }
  return f;
}

Folders Folders::under(const fs::path& root) {
  // These values fill the fields by position, so their order must match the declaration: data,
  // state, config, downloads, cache.
  return Folders{root / "data", root / "state", root / "config", root / "Downloads",
                 root / "cache"};
}

fs::path Folders::groupContainer(std::string_view groupIdentifier) const {
  // The variable is read at each call, so it also overrides folders made by under(). A relative
  // value is ignored.
  if (const char* c = std::getenv("TROV_GROUP_CONTAINER"); c && *c == '/') return c;
  return dataHome / groupIdentifier;
}

}  // namespace trov
