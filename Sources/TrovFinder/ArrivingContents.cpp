/*
 * Serves reads of a file that is still being written, holding callbacks until they can be
 * answered. The fetch drives it: arrived() opens the file and raises the count of bytes there,
 * then finished() or failed() settles the outcome once, and later calls from the fetch change
 * nothing. Each step collects the callbacks it can answer under mutex_ and runs them after
 * unlocking, so a callback may call back into this object.
 */
#include "ArrivingContents.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace trov {

void ArrivingContents::whenStarted(StartAnswer reply) {
  int error;
  {
    std::lock_guard lock(mutex_);
    if (!fd_ && !error_) {
      starts_.push_back(std::move(reply));
      return;
    }
    error = error_;
  }
  reply(error);
}

void ArrivingContents::read(std::uint64_t offset, std::uint64_t size, ReadAnswer reply) {
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mutex_);
    if (error_) {
      ready.push_back({nullptr, 0, std::move(reply)});
    } else if (const auto got = readable(offset, size); got && fd_) {
      ready.push_back({fd_, *got, std::move(reply)});
    } else {
      waiting_.push_back({offset, size, std::move(reply)});
      return;
    }
  }
  std::vector<StartAnswer> none;
  answer(ready, none, 0);
}

void ArrivingContents::arrived(const std::filesystem::path& file, std::uint64_t bytes,
                               std::optional<std::uint64_t> total) {
  std::vector<Ready> ready;
  std::vector<StartAnswer> starts;
  {
    std::lock_guard lock(mutex_);
    if (whole_ || error_) return;
    if (!fd_ || file != file_) {
      // Opened while the fetch writes it: a later rename or removal of the
      // file leaves this descriptor reading the same bytes.
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;  // gone already; the fetch's end will say how it went
      fd_ = std::make_shared<const UniqueFd>(fd);
      file_ = file;
      // The count belonged to the earlier file; keeping it would answer reads with bytes the new
      // one does not have yet.
      there_ = 0;
    }
    // The count never falls for one file, so a late, smaller report does no harm.
    there_ = std::max(there_, bytes);
    total_ = total;
    starts = std::exchange(starts_, {});
    takeReady(ready);
  }
  answer(ready, starts, 0);
}

void ArrivingContents::finished(const std::filesystem::path& file) {
  auto fd = std::make_shared<const UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Checked before the lock is taken, because failed() locks mutex_ itself.
  if (!*fd || ::fstat(fd->get(), &st) != 0) return failed(EIO);
  std::vector<Ready> ready;
  std::vector<StartAnswer> starts;
  {
    std::lock_guard lock(mutex_);
    if (whole_ || error_) return;
    fd_ = std::move(fd);
    file_ = file;
    there_ = static_cast<std::uint64_t>(st.st_size);
    total_ = there_;
    whole_ = true;
    starts = std::exchange(starts_, {});
    takeReady(ready);
    ended_.notify_all();
  }
  answer(ready, starts, 0);
}

void ArrivingContents::failed(int error) {
  std::vector<Ready> ready;
  std::vector<StartAnswer> starts;
  // An error of 0 would read as no failure in error_, so it becomes EIO.
  const int failure = error ? error : EIO;
  {
    std::lock_guard lock(mutex_);
    if (whole_ || error_) return;
    error_ = failure;
    fd_.reset();  // what the failed fetch left is not read again
    for (auto& waiting : waiting_) ready.push_back({nullptr, 0, std::move(waiting.answer)});
    waiting_.clear();
    starts = std::exchange(starts_, {});
    ended_.notify_all();
  }
  answer(ready, starts, failure);
}

int ArrivingContents::waitEnded() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return whole_ || error_ != 0; });
  return error_;
}

// With 100 bytes there of a known 150, a read of 50 at 40 gives 50, one at 80 waits for byte 130,
// and one at 140 waits for the end at 150 and then gives 10.
std::optional<std::uint64_t> ArrivingContents::readable(std::uint64_t offset,
                                                        std::uint64_t size) const {
  std::uint64_t end = offset + size;
  if (total_) end = std::min(end, *total_);
  if (whole_) end = std::min(end, there_);
  // At or past the end the answer is 0 bytes at once, but only when the end is known; otherwise
  // the read waits.
  if (end <= offset) return (total_ || whole_) ? std::optional<std::uint64_t>(0) : std::nullopt;
  if (there_ < end) return std::nullopt;
  return end - offset;
}

void ArrivingContents::takeReady(std::vector<Ready>& ready) {
  // Each answer taken is moved out just before its entry is erased, so no read is answered twice.
  std::erase_if(waiting_, [&](Waiting& waiting) {
    const auto got = readable(waiting.offset, waiting.size);
    if (!got) return false;
    ready.push_back({fd_, *got, std::move(waiting.answer)});
    return true;
  });
}

// A failed fetch's reads get EIO, its opens the fetch's own error.
void ArrivingContents::answer(std::vector<Ready>& ready, std::vector<StartAnswer>& starts,
                              int startError) {
  for (auto& start : starts) start(startError);
  for (auto& read : ready) read.answer(read.fd ? read.fd->get() : -1, read.size, read.fd ? 0 : EIO);
}

}  // namespace trov
