#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct evp_md_ctx_st;

namespace trov {

// The SHA-256 of a staged file, taken while a program writes the file
// front to back (as cp, a download or a save does), so that sending it
// needs no pass over the file after its close. Each write at the running
// end extends what the digest covers; a thread of its own, started once
// the file has grown past a few MiB, reads those bytes back (from the
// page cache) and hashes them beside the writers, so no write waits for
// hashing and the close finds at most a short tail left. A write anywhere
// else, or a change of size, gives up: the file is then hashed when it is
// sent, as any other.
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
  // The digest as 64 lower-case hexadecimal characters, when the writes
  // made the whole file of `size` bytes. Hashes what is left; the writers
  // have all closed.
  std::optional<std::string> digestOf(std::uint64_t size);

 private:
  void drop();                                                           // with the lock held
  bool hashUpTo(std::unique_lock<std::mutex>& lock, std::uint64_t end);  // reads without it
  void hashInBackground(std::stop_token stop);

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable grown_;
  evp_md_ctx_st* context_ = nullptr;  // null once given up
  std::uint64_t end_ = 0;             // the writes cover [0, end_)
  std::uint64_t hashed_ = 0;          // the digest covers [0, hashed_)
  bool reading_ = false;              // a read of the file for the digest runs
  int fd_ = -1;
  std::jthread hasher_;
};

}  // namespace trov
