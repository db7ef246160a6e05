#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/UniqueFd.hpp"

namespace trov {

// One item's contents on their way from the trov, read while they arrive.
// The fetch says where its bytes land and how many are there; a read whose
// bytes are there is answered at once, and one whose bytes are not waits
// here, holding no thread, until the fetch brings them, ends whole, or
// fails. Each answer is given outside the lock, on the thread that found
// it could be given: the reader's, or the fetch's.
//
// A failure answers every waiting read, and every later one, EIO: bytes
// already read stay read, and what the failed fetch left is not kept.
//
// Safe from any thread. Shared by every reader of one fetch.
class ArrivingContents {
 public:
  // A descriptor of the contents, valid during the call, and how many
  // bytes to take from the read's offset (fewer at the end of the
  // contents, 0 past it); or an errno, with `fd` -1.
  using ReadAnswer = std::function<void(int fd, std::uint64_t size, int error)>;
  // 0 once the bytes have started to arrive (or are whole); else an errno.
  using StartAnswer = std::function<void(int error)>;

  // Answers once the bytes start to arrive, at once when they have.
  void whenStarted(StartAnswer answer);
  // Answers once the bytes [offset, offset + size) are there, or the end
  // of the contents is, at once when they are.
  void read(std::uint64_t offset, std::uint64_t size, ReadAnswer answer);

  // ---- the fetch's side ----
  // The first `bytes` of `file` are there; `total` is the whole length
  // when known. A file other than the last one named is a new attempt,
  // read from then on.
  void arrived(const std::filesystem::path& file, std::uint64_t bytes,
               std::optional<std::uint64_t> total);
  // The contents are whole at `file`.
  void finished(const std::filesystem::path& file);
  // The fetch failed: waiting opens get `error`, reads EIO.
  void failed(int error);
  // Waits for finished() or failed(); 0 or the error.
  int waitEnded();

 private:
  struct Waiting {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    ReadAnswer answer;
  };
  struct Ready {
    std::shared_ptr<const UniqueFd> fd;  // kept open while the answer runs
    std::uint64_t size = 0;
    ReadAnswer answer;
  };
  // Moves the reads whose bytes are there from `waiting_` to `ready`.
  void takeReady(std::vector<Ready>& ready);
  // Whether [offset, offset + size) is there, and how much of it to read.
  std::optional<std::uint64_t> readable(std::uint64_t offset, std::uint64_t size) const;
  static void answer(std::vector<Ready>& ready, std::vector<StartAnswer>& starts, int startError);

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable ended_;
  std::filesystem::path file_;          // the last file named
  std::shared_ptr<const UniqueFd> fd_;  // of `file_`
  std::uint64_t there_ = 0;             // bytes of `file_` there
  std::optional<std::uint64_t> total_;  // the whole length, when known
  bool whole_ = false;
  int error_ = 0;  // the fetch failed with it
  std::vector<Waiting> waiting_;
  std::vector<StartAnswer> starts_;
};

}  // namespace trov
