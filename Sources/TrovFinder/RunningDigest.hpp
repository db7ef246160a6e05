#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct evp_md_ctx_st;

namespace trov {

// The SHA-256 of a staged file, taken while a program writes it, so that
// sending it needs no pass over the file after its close. The digest is
// read back from the file (the page cache) by a thread of its own, started
// once the written front has grown past a few MiB, a block at a time up to
// where the writes so far cover the file without a gap; writes that land
// ahead of that front (a program writing with several threads, or the
// kernel's workers answering one program's writes in another order) wait
// in a small window until the gap before them closes. No write waits for
// hashing, and the close finds at most a short tail left. A write or a cut
// over bytes already hashed, or more writes ahead than the window holds,
// gives up: the file is then hashed when it is sent, as any other.
//
// Threads: the FUSE workers that write the file, its hashing thread, and
// the last writer's close; one mutex guards the digest and its ends.
class RunningDigest {
 public:
  // `empty`: `file` holds no bytes yet (made, or cut to nothing).
  RunningDigest(std::filesystem::path file, bool empty);
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  // `size` bytes were written at `offset`.
  void wrote(std::uint64_t offset, std::size_t size);
  // The file was cut or grown to `size` bytes.
  void resized(std::uint64_t size);
  // A write the digest cannot follow (one that wrote less than it was given).
  void giveUp();
  // The digest of the file's `size` bytes as 64 lower-case hexadecimal
  // characters, unless the digest gave up. Hashes what is left, read as
  // the file holds it now: the writers have all closed.
  std::optional<std::string> digestOf(std::uint64_t size);

 private:
  void drop();                                                           // with the lock held
  bool hashUpTo(std::unique_lock<std::mutex>& lock, std::uint64_t end);  // reads without it
  void hashInBackground(std::stop_token stop);
  // Where bytes are hashed or being read: a write below it gives up.
  std::uint64_t settled() const { return reading_ ? readingTo_ : hashed_; }

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable grown_;
  evp_md_ctx_st* context_ = nullptr;              // null once given up
  std::uint64_t end_ = 0;                         // the writes cover [0, end_)
  std::map<std::uint64_t, std::uint64_t> ahead_;  // written past a gap after end_: start → end
  std::uint64_t hashed_ = 0;                      // the digest covers [0, hashed_)
  bool reading_ = false;  // a read of [hashed_, readingTo_) for the digest runs
  std::uint64_t readingTo_ = 0;
  int fd_ = -1;
  std::jthread hasher_;
};

}  // namespace trov
