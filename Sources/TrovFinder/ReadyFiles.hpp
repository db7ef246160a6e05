#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace trov {

// Empty files made ahead on a thread of its own, so that a program's create
// does not wait while one is made. Making a file can be dear: ext4 without
// a journal passes over every inode of the group freed in the last minutes
// before it takes one, and a copy of many small files frees one for each
// file sent. A file is handed out by a rename into the folder it is for;
// one a kill left behind is removed at the next start.
class ReadyFiles {
 public:
  // Files are made in `folder` (its own, on the file system of `into`) and
  // handed out in `into`; at most `keep` wait.
  ReadyFiles(std::filesystem::path folder, std::filesystem::path into, std::size_t keep);
  // Removes `folder` with the files not taken.
  ~ReadyFiles();
  ReadyFiles(const ReadyFiles&) = delete;
  ReadyFiles& operator=(const ReadyFiles&) = delete;

  // Begins making them.
  void start();
  // An empty file (mode 0600, its times now) in `into` that nobody else was
  // given, or none while none is ready.
  std::optional<std::filesystem::path> take();

 private:
  void run(std::stop_token stop);
  // Makes files until `keep` wait; false when one could not be made.
  bool fill(std::stop_token stop);

  const std::filesystem::path folder_;
  const std::filesystem::path into_;
  const std::size_t keep_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::filesystem::path> ready_;
  std::jthread thread_;  // last: it runs on the members above
};

}  // namespace trov
