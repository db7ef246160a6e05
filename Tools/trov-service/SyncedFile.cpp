/*
 * Writes a file through a raw descriptor so that its bytes can be forced to disk before others
 * rely on them. A caller writes as often as it needs and then calls finish(), whose result covers
 * the earlier writes as well. The first failure is kept in ok_ and error_, and later writes do
 * nothing after it.
 */
#include "SyncedFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trov::service {

SyncedFile::SyncedFile(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  if (!fd_)
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
}

// Without O_TRUNC the bytes already in the file stay. The offset must not be negative, since
// write() takes a negative one to mean plain sequential writing.
SyncedFile::SyncedFile(const std::filesystem::path& path, std::int64_t offset)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), offset_(offset) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
}

bool SyncedFile::write(const char* data, std::size_t size) {
  // One call may take only part of the data, so the loop goes on with what is left.
  while (ok_ && size > 0) {
    ssize_t n = offset_ < 0 ? ::write(fd_.get(), data, size)
                            : ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset_));
    // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed(n < 0 ? errno : ENOSPC);  // a write that takes nothing has no room
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset_ >= 0) offset_ += n;
  }
  return ok_;
}

bool SyncedFile::finish() {
  if (!fd_) return false;
  // After a failed write the sync is skipped, but the close below still happens.
  if (ok_ && ::fsync(fd_.get()) != 0) failed(errno);
  if (fd_.close() != 0) failed(errno);
  return ok_;
}

void SyncedFile::failed(int error) {
  // Later errors often follow from the first, so only the first one decides what diskFull() says.
  if (ok_) error_ = error;
  ok_ = false;
}

bool SyncedFile::isDiskFull(int error) {
  // A used-up disk quota counts as a full disk too.
  return error == ENOSPC || error == EDQUOT;
}

void syncFolder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  if (::fsync(fd.get()) != 0) {
    // Saved before the message is built, as that work may change errno.
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot sync " + folder.string());
  }
}

}  // namespace trov::service
