#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace trov {

// Removes the staged files the node table is done with, on a thread of its
// own. Nothing waits for such a removal, and it is the costliest step of
// the table's disk work: it frees the file's blocks, and on a disk mounted
// with `discard` each freed block waits for the device. A staged file left
// by a kill before its removal has no note, and the next start drops it.
class FileSweeper {
 public:
  FileSweeper();
  // Removes what was handed over, then ends.
  ~FileSweeper();
  FileSweeper(const FileSweeper&) = delete;
  FileSweeper& operator=(const FileSweeper&) = delete;

  void add(std::filesystem::path file);
  // Returns once every file handed over before the call is removed.
  void waitSwept();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::filesystem::path> files_;
  std::uint64_t added_ = 0;
  std::uint64_t swept_ = 0;
  std::jthread thread_;  // last: it runs on the members above
};

}  // namespace trov
