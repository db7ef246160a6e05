#include "RunningDigest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace trov {
namespace {

constexpr std::uint64_t kBlock = 1 << 20;
// Smaller files are hashed at their close: a thread would cost more.
constexpr std::uint64_t kHashAlongFrom = 8 << 20;
// Separate runs of writes ahead of the covered front that are kept.
constexpr std::size_t kWindow = 64;
// The most a close hashes: a file written mostly ahead of its front (back
// to front, say) is left to its send, which hashes it on a thread of its
// own rather than under the close's lock.
constexpr std::uint64_t kLongestTail = 256 << 20;

}  // namespace

RunningDigest::RunningDigest(std::filesystem::path file, bool empty) : file_(std::move(file)) {
  if (!empty) return;
  context_ = EVP_MD_CTX_new();
  if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) drop();
}

RunningDigest::~RunningDigest() {
  if (hasher_.joinable()) {
    hasher_.request_stop();
    {
      std::lock_guard lock(mutex_);
      grown_.notify_all();
    }
    hasher_.join();
  }
  drop();
  if (fd_ >= 0) ::close(fd_);
}

void RunningDigest::drop() {
  EVP_MD_CTX_free(context_);
  context_ = nullptr;
  grown_.notify_all();
}

void RunningDigest::giveUp() {
  std::lock_guard lock(mutex_);
  drop();
}

void RunningDigest::wrote(std::uint64_t offset, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (!context_ || size == 0) return;
  if (offset < settled()) return drop();
  std::uint64_t from = offset, to = offset + size;
  if (from > end_) {
    // Ahead of a gap: merged with the runs it touches, kept until the gap closes.
    auto it = ahead_.upper_bound(from);
    if (it != ahead_.begin() && std::prev(it)->second >= from) --it;
    while (it != ahead_.end() && it->first <= to) {
      from = std::min(from, it->first);
      to = std::max(to, it->second);
      it = ahead_.erase(it);
    }
    ahead_.emplace(from, to);
    if (ahead_.size() > kWindow) drop();
    return;
  }
  end_ = std::max(end_, to);
  for (auto it = ahead_.begin(); it != ahead_.end() && it->first <= end_; it = ahead_.erase(it))
    end_ = std::max(end_, it->second);
  if (end_ >= kHashAlongFrom && !hasher_.joinable())
    hasher_ = std::jthread([this](std::stop_token stop) { hashInBackground(stop); });
  grown_.notify_all();
}

void RunningDigest::resized(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (!context_) return;
  if (size < settled()) return drop();
  // Cut: nothing written past the new end is there any more. Grown: the
  // new bytes are zeros, not writes, so the front stays where it was.
  end_ = std::min(end_, size);
  for (auto it = ahead_.lower_bound(size); it != ahead_.end();) it = ahead_.erase(it);
  if (!ahead_.empty()) {
    auto last = std::prev(ahead_.end());
    last->second = std::min(last->second, size);
    if (last->first >= last->second) ahead_.erase(last);
  }
}

// Hashes [hashed_, end) from the file, a block at a time, reading without
// the lock; false when it gave up. One reader at a time.
bool RunningDigest::hashUpTo(std::unique_lock<std::mutex>& lock, std::uint64_t end) {
  grown_.wait(lock, [&] { return !reading_; });
  if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    drop();
    return false;
  }
  // Sized to what is left (uninitialised): most files are far smaller than a block.
  const auto blockSize =
      static_cast<std::size_t>(std::min(kBlock, end > hashed_ ? end - hashed_ : 0));
  const auto block = std::make_unique_for_overwrite<char[]>(blockSize);
  while (context_ && hashed_ < end) {
    const std::uint64_t from = hashed_;
    const auto want = static_cast<std::size_t>(std::min(kBlock, end - from));
    reading_ = true;
    readingTo_ = from + want;
    lock.unlock();
    const ssize_t got = ::pread(fd_, block.get(), want, static_cast<off_t>(from));
    lock.lock();
    reading_ = false;
    grown_.notify_all();
    // A write over these bytes meanwhile has given up the digest already.
    if (!context_) return false;
    if (got != static_cast<ssize_t>(want) || EVP_DigestUpdate(context_, block.get(), want) != 1) {
      drop();
      return false;
    }
    hashed_ += want;
  }
  return context_ != nullptr;
}

void RunningDigest::hashInBackground(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested() && context_) {
    grown_.wait(lock, [&] {
      return stop.stop_requested() || !context_ || (!reading_ && end_ - hashed_ >= kBlock);
    });
    if (stop.stop_requested() || !context_) return;
    hashUpTo(lock, hashed_ + (end_ - hashed_) / kBlock * kBlock);
  }
}

std::optional<std::string> RunningDigest::digestOf(std::uint64_t size) {
  std::unique_lock lock(mutex_);
  // With every writer closed the file is what it is: gaps left read as the
  // zeros they hold, and bytes written over before they were hashed are
  // read as they are now.
  if (!context_ || size < hashed_ || size - hashed_ > kLongestTail || !hashUpTo(lock, size))
    return std::nullopt;
  // Finishing a copy leaves the running digest able to go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = copy && EVP_MD_CTX_copy_ex(copy, context_) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &length) == 1;
  EVP_MD_CTX_free(copy);
  if (!done) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace trov
