/*
 * Copies a range of a file into a stream pair, one piece at a time: read, wait for the bucket,
 * write until the pair has taken the whole piece, then count it. The thread in run does the
 * copying, while other threads may call stop and read the count and the failure under the lock. A
 * stop is not a failure: the copy just returns, and run closes the output.
 */
#include "TrovCore/Service/ChunkWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

#include "Platform/BoundStreamPair.hpp"
#include "Platform/BufferPool.hpp"
#include "Platform/Cancelled.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/UniqueFd.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"

namespace trov {

ChunkWriter::ChunkWriter(std::filesystem::path file, std::int64_t offset, std::int64_t length,
                         std::shared_ptr<BoundStreamPair> output, TokenBucket* limiter,
                         std::function<void(std::int64_t)> progress, const Clock& clock,
                         Sleeper& sleeper)
    : file_(std::move(file)),
      offset_(offset),
      length_(length),
      output_(std::move(output)),
      limiter_(limiter),
      progress_(std::move(progress)),
      clock_(clock),
      sleeper_(sleeper) {}

void ChunkWriter::stop() {
  stop_.request_stop();
}

std::int64_t ChunkWriter::movedBytes() const {
  std::lock_guard lock(lock_);
  return moved_;
}

std::optional<std::string> ChunkWriter::failure() const {
  std::lock_guard lock(lock_);
  return failure_;
}

std::optional<std::string> ChunkWriter::fileFailure() const {
  std::lock_guard lock(lock_);
  return fileFailed_ ? failure_ : std::nullopt;
}

// Keeps the first failure together with whether the file caused it, so the two are set under one
// lock and fit each other.
void ChunkWriter::fail(std::string sentence, bool ofTheFile) {
  std::lock_guard lock(lock_);
  if (failure_) return;
  failure_ = std::move(sentence);
  fileFailed_ = ofTheFile;
}

void ChunkWriter::run() {
  const std::string name = file_.filename().string();
  // Closing a file only read from loses nothing when it fails.
  const UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    fail("Could not open " + name + ".");
  else if (::lseek(fd.get(), static_cast<off_t>(offset_), SEEK_SET) < 0)
    fail("Could not read " + name + ".");
  else
    copy(fd.get(), name);
  output_->close();
}

void ChunkWriter::copy(int fd, const std::string& name) {
  // One buffer serves every piece: a 100,000-byte chunk asks for 100,000 bytes, a 5,000,000-byte
  // one for 262,144.
  const auto piece =
      BufferPool::shared().take(static_cast<std::size_t>(std::min(length_, blockSize)));
  const std::stop_token stop = stop_.get_token();
  std::int64_t sent = 0;
  while (sent < length_) {
    if (stopped()) return;
    const auto want = static_cast<std::size_t>(std::min(length_ - sent, blockSize));
    ssize_t got;
    do {
      got = ::read(fd, piece.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail("Could not read " + name + ".");
    if (got == 0) return fail(name + " is shorter than it was. Was it changed?");

    if (limiter_) {
      try {
        // Pays for the bytes read, not those asked for, and does so before they are written, so
        // the pair fills no faster than the bucket allows.
        waitForBucket(*limiter_, got, clock_, sleeper_, stop);
      } catch (const Cancelled&) {
        return;
      }
    }

    std::span<const std::byte> rest(piece.data(), static_cast<std::size_t>(got));
    // The pair may take part of a piece: if it takes 100,000 of 262,144 bytes, the next round
    // offers the other 162,144.
    while (!rest.empty()) {
      if (stopped()) return;
      const std::ptrdiff_t took = output_->write(rest);
      // Marked as not the file's, so failure gives this sentence and fileFailure gives nothing.
      if (took < 0) return fail("The connection closed while sending.", false);
      if (took == 0) {
        // The request has not taken the buffered bytes yet. A false answer
        // means a stop or a reader that has gone; the next look tells which.
        output_->waitForSpace(stop);
        continue;
      }
      rest = rest.subspan(static_cast<std::size_t>(took));
    }

    sent += got;
    {
      std::lock_guard lock(lock_);
      moved_ = sent;
    }
    if (progress_) progress_(sent);
  }
}

}  // namespace trov
