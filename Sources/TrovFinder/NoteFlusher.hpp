#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace trov {

// Flushes the node table's notes to the disk away from the table's lock.
// The table writes a note whole and in its place (so a killed host keeps
// it) and hands its path here; one thread flushes every note handed over
// so far and then their folder once for all of them, so a disk slow to
// flush holds up neither the kernel's requests nor the other sends, and
// many notes cost one flush of the folder. Whoever must know a note lasts
// through a crash of the computer (an upload that is about to begin) waits
// for its turn.
class NoteFlusher {
 public:
  explicit NoteFlusher(std::function<void(const std::string&)> log);
  // Flushes what was handed over, then ends.
  ~NoteFlusher();
  NoteFlusher(const NoteFlusher&) = delete;
  NoteFlusher& operator=(const NoteFlusher&) = delete;

  // Takes a note written in its place; the turn to wait for.
  std::uint64_t add(const std::filesystem::path& note);
  // Returns once every note handed over up to `turn` is flushed (or its
  // flush failed, which is logged).
  void waitFor(std::uint64_t turn);

 private:
  void run(std::stop_token stop);
  void flush(const std::set<std::filesystem::path>& notes);

  const std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::condition_variable_any handed_;
  std::condition_variable flushed_;
  std::set<std::filesystem::path> waiting_;
  std::uint64_t added_ = 0;    // turns handed out
  std::uint64_t through_ = 0;  // every turn up to this one flushed
  std::jthread thread_;        // last: it runs on the members above
};

}  // namespace trov
