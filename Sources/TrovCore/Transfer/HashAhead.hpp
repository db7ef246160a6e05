#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Uuid.hpp"

namespace trov {

// Hashes the files next in the queue while the ones before them are being
// sent, one at a time on a thread of its own, so that a file's run finds
// its hash made. The engine says which files come next; a run takes the
// hash of its own file, waiting when it is being made right now. The thread
// is woken once half the list waits to be hashed, not for every file added,
// and then hashes what waits in one go.
class HashAhead {
 public:
  // The hash and the file's size and modification time while it was read.
  struct Hashed {
    std::string sha256;
    std::int64_t size = 0;
    double mtime = 0;
  };
  // A file to hash: its item and where it is, read during want() only.
  struct File {
    Uuid id;
    std::string_view path;
  };

  HashAhead() = default;
  HashAhead(const HashAhead&) = delete;
  HashAhead& operator=(const HashAhead&) = delete;
  ~HashAhead();

  // The files to hash next, in the order they will run. Replaces the list
  // given before; hashes made already wait for their runs. The engine asks
  // for every file it starts, with mostly the same list: a file listed
  // before keeps its place and its path is not copied again.
  void want(const std::vector<File>& files);
  // Stops the hashing under way and forgets every file and hash (a pause,
  // a hold or quitting: the files are not going to run now).
  void drop();
  // The hash of `id` made ahead, waiting while it is being made; nothing
  // when it was not (the file is then taken off the list and its run hashes
  // it itself), or when the file could not be read or changed meanwhile.
  // Throws Cancelled when `stop` fires during the wait.
  std::optional<Hashed> take(const Uuid& id, std::stop_token stop);
  // Waits until every listed file is hashed (tests).
  void waitUntilIdle();

 private:
  struct Waiting {
    Uuid id;
    std::filesystem::path path;
  };

  void run(std::stop_token stop);

  std::mutex mutex_;                     // guards everything below
  std::condition_variable_any work_;     // the hasher waits here for files
  std::condition_variable_any changed_;  // runs and tests wait here for hashes
  bool resting_ = false;                 // the hasher waits for work_
  std::deque<Waiting> next_;
  std::optional<Uuid> hashing_;  // being hashed now
  std::stop_source current_;     // stops the hashing under way
  std::map<Uuid, Hashed> made_;  // until their runs take them
  std::jthread thread_;          // started with the first list
};

}  // namespace trov
