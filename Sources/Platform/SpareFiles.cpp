/*
 * Replaces files by writing into a spare file and swapping the two names, so the old file becomes
 * a later spare instead of being freed. Spares wait in a queue and are reused only after a rest.
 * Removing a file likewise moves it among the spares while there is room. Where swapping or the
 * spare folder is not available, replacing falls back to an ordinary atomic write. The queue, the
 * name counter and the flags are shared under one mutex, which is not held during the writing and
 * swapping.
 */
#include "Platform/SpareFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "Platform/Files.hpp"
#include "Platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(error), error);
}

// The whole of `bytes` from the start of the file, and nothing after it.
bool writeWhole(int fd, std::string_view bytes) {
  // A write may be partial: if 4 of 10 bytes go through, the next round writes 6 at offset 4.
  // Offsets start at 0 whatever the spare held before, and the final cut drops what is left of a
  // longer old content.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // Cut within the block the file already has: no block is freed.
  return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

}  // namespace

SpareFiles::SpareFiles(fs::path folder, std::size_t keep, std::chrono::milliseconds rest)
    : folder_(std::move(folder)), keep_(keep), rest_(rest) {
  // An empty folder path turns spares off: replace() then writes plainly and remove() just
  // unlinks.
  if (folder_.empty()) return;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    // Any entry proves that the folder exists. An empty folder leaves this false, and take() then
    // calls createFolder().
    folderMade_ = true;
    if (!entry.is_regular_file(error)) continue;
    // New spares are named after the last one's number.
    const std::string name = entry.path().filename().string();
    std::uint64_t number = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc())
      named_ = std::max(named_, number);
    if (spares_.size() < keep_)
      spares_.push_back({entry.path(), {}});
    else
      fs::remove(entry.path(), error);
  }
}

void SpareFiles::replace(const fs::path& path, std::string_view bytes) {
  const auto plainly = [&] {
    writeFileAtomically(path, bytes, 0600, Lasting::throughProcessDeath);
  };
  if (folder_.empty() || !canTrade()) return plainly();
  fs::path spare;
  try {
    spare = take();
  } catch (const FileError&) {
    return plainly();  // no folder for spares: the file is still written
  }
  {
    const UniqueFd fd(::open(spare.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
      ::unlink(spare.c_str());
      return plainly();
    }
    if (!writeWhole(fd.get(), bytes)) {
      // Saved first, because give() may unlink and change errno. The half-written spare can go
      // back, as its next use rewrites it from the start; the target has not been touched.
      const int error = errno;
      give(spare);
      fail("cannot write", path, error);
    }
  }
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
    return give(spare);  // it now holds the old file
  const int error = errno;
  // Nothing there yet to trade places with.
  if (error == ENOENT && ::rename(spare.c_str(), path.c_str()) == 0) return;
  ::unlink(spare.c_str());
  // These errors mean that the swap is not supported here or that the folders lie on different
  // file systems. Trading is then given up for the life of this object, and this file is written
  // plainly.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV) {
    std::lock_guard lock(mutex_);
    canTrade_ = false;
  } else if (error != ENOENT) {
    fail("cannot replace", path, error);
  }
  plainly();
}

void SpareFiles::remove(const fs::path& path) {
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    room = !folder_.empty() && folderMade_ && spares_.size() < keep_;
  }
  for (int attempt = 0; room && attempt < 20; ++attempt) {
    const fs::path spare = fresh();
    // Refuses to overwrite, so a file already bearing the new number is kept and the next number
    // is tried.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) == 0)
      return give(spare);
    if (errno != EEXIST) break;  // the folder gone too: the file is removed all the same
  }
  ::unlink(path.c_str());
}

fs::path SpareFiles::take() {
  {
    std::lock_guard lock(mutex_);
    // give() adds at the back with the same rest each time, so the front is the first to be ready;
    // if it is not, a new file is made.
    if (!spares_.empty() && spares_.front().rested <= std::chrono::steady_clock::now()) {
      fs::path spare = std::move(spares_.front().path);
      spares_.pop_front();
      return spare;
    }
    if (!folderMade_) {
      createFolder(folder_, 0700);
      folderMade_ = true;
    }
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::path spare = fresh();
    // O_EXCL fails on an existing name instead of opening a file that is not ours to overwrite.
    const UniqueFd fd(::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) {
      // The umask may have narrowed it.
      if (::fchmod(fd.get(), 0600) != 0) fail("cannot set the mode of", spare, errno);
      return spare;
    }
    if (errno != EEXIST) fail("cannot create", spare, errno);
  }
  fail("cannot create a spare in", folder_, EEXIST);
}

bool SpareFiles::canTrade() {
  std::lock_guard lock(mutex_);
  return canTrade_;
}

fs::path SpareFiles::fresh() {
  std::lock_guard lock(mutex_);
  // Counts up before use, so after a highest found name of 7 the next is 8.
  return folder_ / std::to_string(++named_);
}

void SpareFiles::give(fs::path spare) {
  {
    std::lock_guard lock(mutex_);
    if (spares_.size() < keep_) {
      // Without the rest, a reader that still has the old file open could see it overwritten at
      // the next replace().
      spares_.push_back({std::move(spare), std::chrono::steady_clock::now() + rest_});
      return;
    }
  }
  ::unlink(spare.c_str());
}

}  // namespace trov
