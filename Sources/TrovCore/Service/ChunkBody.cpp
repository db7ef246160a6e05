/*
 * Supplies one chunk's bytes to an HTTP session, either read from the file or from memory in the
 * session's own pulls, or, when a limiter is given, through a stream pair that a writer thread
 * fills. The two unpaced bodies are their own source, so start, pull and finish work directly on
 * their state. A file error does not leave a pull as an exception: the body ends early and the
 * sentence waits in fileFailure, which the caller has to ask for once the request is over.
 */
#include "TrovCore/Service/ChunkBody.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/BoundStreamPair.hpp"
#include "Platform/Problems.hpp"
#include "TrovCore/Service/ChunkWriter.hpp"

namespace trov {

namespace {

constexpr std::size_t kStreamBuffer = 1'048'576;

// Read in the session's pulls: no thread, no pipe, no copy of our own.
class FileBody final : public ChunkBody, public BodySource {
 public:
  FileBody(std::filesystem::path file, std::int64_t offset, std::int64_t length, Progress progress)
      : file_(std::move(file)),
        name_(file_.filename().string()),
        offset_(offset),
        length_(length),
        progress_(std::move(progress)) {}
  ~FileBody() override { closeFile(); }

  BodySource& source() override { return *this; }
  std::int64_t movedBytes() const override {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::optional<std::string> fileFailure() const override {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  void stop() override {}

  // Throws nothing when the file cannot be opened: the sentence is kept and fd_ stays negative, so
  // the first pull ends the body at once.
  void start(std::function<void()>) override {
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("Could not open " + name_ + ".");
  }

  Pull pull(std::span<std::byte> into) override {
    if (fd_ < 0) return {Pull::Kind::end, 0};
    std::int64_t sent = movedBytes();
    // The smallest of what is left, one block and the room offered. A 600,000-byte chunk pulled
    // into a large buffer goes as 262,144, 262,144 and 75,712 bytes; then want is 0 and the body
    // ends.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        {length_ - sent, ChunkWriter::blockSize, static_cast<std::int64_t>(into.size())}));
    if (want == 0) return {Pull::Kind::end, 0};
    ssize_t got;
    do {
      // The position comes from the count of bytes sent, so a short read needs no special care:
      // the next pull goes on right after the bytes that came.
      got = ::pread(fd_, into.data(), want, static_cast<off_t>(offset_ + sent));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      fail("Could not read " + name_ + ".");
      return {Pull::Kind::end, 0};
    }
    // As want is above 0 here, a read of 0 means that the file ends before the chunk does.
    if (got == 0) {
      fail(name_ + " is shorter than it was. Was it changed?");
      return {Pull::Kind::end, 0};
    }
    sent += got;
    {
      std::lock_guard lock(mutex_);
      sent_ = sent;
    }
    // Called outside the lock, so a callback that asks for movedBytes does not deadlock on the
    // mutex.
    if (progress_) progress_(sent);
    return {Pull::Kind::bytes, static_cast<std::size_t>(got)};
  }

  void finish() override { closeFile(); }

 private:
  // Keeps the first sentence and closes the file, which makes a later pull end at its fd_ check.
  void fail(std::string sentence) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(sentence);
    closeFile();
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);  // only read from: a failed close loses nothing
    fd_ = -1;
  }

  const std::filesystem::path file_;
  const std::string name_;
  const std::int64_t offset_;
  const std::int64_t length_;
  const Progress progress_;
  int fd_ = -1;               // the caller's thread only
  mutable std::mutex mutex_;  // guards sent_ and failure_
  std::int64_t sent_ = 0;
  std::optional<std::string> failure_;
};

// Bytes held in memory, copied in the session's pulls as the file's would be.
class HeldBody final : public ChunkBody, public BodySource {
 public:
  HeldBody(std::span<const std::byte> bytes, Progress progress)
      : bytes_(bytes), progress_(std::move(progress)) {}

  BodySource& source() override { return *this; }
  std::int64_t movedBytes() const override { return sent_.load(); }
  std::optional<std::string> fileFailure() const override { return std::nullopt; }
  void stop() override {}

  void start(std::function<void()>) override {}
  Pull pull(std::span<std::byte> into) override {
    const auto sent = static_cast<std::size_t>(sent_.load());
    const std::size_t want = std::min(
        {bytes_.size() - sent, static_cast<std::size_t>(ChunkWriter::blockSize), into.size()});
    if (want == 0) return {Pull::Kind::end, 0};
    std::memcpy(into.data(), bytes_.data() + sent, want);
    sent_.store(static_cast<std::int64_t>(sent + want));
    if (progress_) progress_(static_cast<std::int64_t>(sent + want));
    return {Pull::Kind::bytes, want};
  }
  // Sets the count to the full size, so a pull after this finds nothing left and ends.
  std::optional<std::span<const std::byte>> whole() override {
    // Handed on whole: the session sends them from here.
    sent_.store(static_cast<std::int64_t>(bytes_.size()));
    if (progress_) progress_(static_cast<std::int64_t>(bytes_.size()));
    return bytes_;
  }
  void finish() override {}

 private:
  const std::span<const std::byte> bytes_;
  const Progress progress_;
  std::atomic<std::int64_t> sent_{0};  // written on the caller's thread, read by the stall watch
};

// Paced: the writer waits on the bucket on a thread of its own while the
// session pulls what it has written.
class PacedBody final : public ChunkBody {
 public:
  // The clamp keeps the buffer between 1 byte and kStreamBuffer: a length of 0 gives 1, 300,000
  // gives 300,000 and 5,000,000 gives 1,048,576.
  PacedBody(std::filesystem::path file, std::int64_t offset, std::int64_t length,
            TokenBucket* limiter, Progress progress, const Clock& clock, Sleeper& sleeper)
      // A small chunk never fills the whole buffer, so it gets only what it needs.
      : pair_(std::make_shared<BoundStreamPair>(
            static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kStreamBuffer)))),
        writer_(std::move(file), offset, length, pair_, limiter, std::move(progress), clock,
                sleeper),
        thread_([this] { guardThread("A chunk's writer", [this] { writer_.run(); }); }) {}
  // The stop has to come before the join: a writer waiting on the bucket or on a full buffer could
  // otherwise hold the destructor up.
  ~PacedBody() override {
    writer_.stop();
    thread_.join();
  }

  BodySource& source() override { return *pair_; }
  std::int64_t movedBytes() const override { return writer_.movedBytes(); }
  std::optional<std::string> fileFailure() const override { return writer_.fileFailure(); }
  void stop() override { writer_.stop(); }

 private:
  const std::shared_ptr<BoundStreamPair> pair_;
  ChunkWriter writer_;
  // Declared last because members are built in this order: the thread starts running at once and
  // uses the writer and the pair.
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ChunkBody> ChunkBody::make(std::filesystem::path file, std::int64_t offset,
                                           std::int64_t length, TokenBucket* limiter,
                                           Progress progress, const Clock& clock,
                                           Sleeper& sleeper) {
  if (limiter)
    return std::make_unique<PacedBody>(std::move(file), offset, length, limiter,
                                       std::move(progress), clock, sleeper);
  return std::make_unique<FileBody>(std::move(file), offset, length, std::move(progress));
}

std::unique_ptr<ChunkBody> ChunkBody::make(std::span<const std::byte> bytes, Progress progress) {
  return std::make_unique<HeldBody>(bytes, std::move(progress));
}

}  // namespace trov
