#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct evp_md_ctx_st;

namespace trov {

// The SHA-256 of a staged file, taken from the writes themselves while a
// program writes the file front to back (as cp, a download or a save
// does), so that sending it needs no second pass over the file. A write
// anywhere but at the running end, or a change of size, gives up: the
// file is then hashed when it is sent, as any other.
//
// Threads: the FUSE workers that write the file, and the last writer's
// close; one mutex guards the running digest and its end.
class RunningDigest {
 public:
  // `empty`: the file holds no bytes yet (made, or cut to nothing).
  explicit RunningDigest(bool empty);
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  // `size` bytes were written at `offset`.
  void wrote(const char* bytes, std::size_t size, std::uint64_t offset);
  // The file was cut or grown to `size` bytes.
  void resized(std::uint64_t size);
  // A write the digest cannot follow (one that wrote less than it was given).
  void giveUp();
  // The digest as 64 lower-case hexadecimal characters, when the writes
  // made the whole file of `size` bytes.
  std::optional<std::string> digestOf(std::uint64_t size);

 private:
  void drop();  // with the lock held

  std::mutex mutex_;
  evp_md_ctx_st* context_ = nullptr;  // null once given up
  std::uint64_t end_ = 0;
};

}  // namespace trov
