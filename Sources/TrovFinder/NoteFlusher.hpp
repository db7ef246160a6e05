#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace trov {

// Flushes the node table's notes to the disk away from the table's lock.
// The table writes a note whole and in its place (so a killed host keeps
// it) and hands its path here; one thread flushes the notes handed over
// once they have settled for a moment, and then their folder once for all
// of them, so a disk slow to flush holds up neither the kernel's requests
// nor the other sends, and many notes cost one flush of the folder. A
// small file's note is mostly rewritten, flushed ahead or gone (sent)
// within that moment, and then costs no flush of its own. Whoever must
// know a note lasts through a crash of the computer (an upload that is
// about to begin) flushes it ahead.
class NoteFlusher {
 public:
  // How it flushes; tests shorten the moment and watch the flushes.
  struct Tuning {
    std::chrono::milliseconds settle;  // how long a note handed over waits
    // Flushes a file, or a folder (O_DIRECTORY in `flags`): true when done
    // or the file is gone (`gone` set), else false with errno set.
    std::function<bool(const std::filesystem::path&, int flags, bool* gone)> flush;
  };
  static Tuning standard();

  explicit NoteFlusher(std::function<void(const std::string&)> log);
  NoteFlusher(std::function<void(const std::string&)> log, Tuning tuning);
  // Flushes what was handed over (for a moment at most), then ends.
  ~NoteFlusher();
  NoteFlusher(const NoteFlusher&) = delete;
  NoteFlusher& operator=(const NoteFlusher&) = delete;

  // Takes a note written in its place, to be flushed in a moment.
  void add(const std::filesystem::path& note);
  // Flushes one note and its folder soon, not behind the notes handed
  // over by add() (on a slow disk each flush waits for the file system's
  // commit): threads of their own flush every such note waiting, a round
  // at a time each, the round's flushes at once.
  // The wait returned ends once it is flushed (a failure is logged), true;
  // or false when its stop token is stopped or the flusher ends first.
  std::function<bool(std::stop_token)> flushAhead(const std::filesystem::path& note);

 private:
  struct Ahead {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::set<std::filesystem::path> waiting;
    std::uint64_t asked = 0;  // requests are numbered in order
    std::uint64_t taken = 0;  // of those, the ones a round has taken
    // Every request up to this one is flushed. Rounds run side by side and
    // may end out of order: one ended before an earlier one waits here
    // (its first request → its last).
    std::uint64_t flushed = 0;
    std::map<std::uint64_t, std::uint64_t> endedEarly;
    bool ended = false;
  };
  void run(std::stop_token stop);
  void runAhead(std::stop_token stop);
  struct Handed {
    std::uint64_t seq = 0;                        // of its latest hand-over
    std::chrono::steady_clock::time_point first;  // the first not yet flushed
  };
  std::chrono::steady_clock::time_point due(const Handed& handed) const;
  void flush(const std::set<std::filesystem::path>& notes, std::stop_token stop);
  void flushTogether(const std::set<std::filesystem::path>& notes);
  // Once stopped, whether the moment left for flushing has passed.
  bool pastLastFlushes(std::stop_token stop);

  const std::function<void(const std::string&)> log_;
  const Tuning tuning_;
  std::mutex mutex_;
  std::condition_variable_any handed_;
  std::map<std::filesystem::path, Handed> waiting_;
  std::uint64_t handedSeq_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastFlushesEnd_;  // the thread's own
  // Shared with the waits handed out, which may outlive the flusher.
  const std::shared_ptr<Ahead> ahead_ = std::make_shared<Ahead>();
  std::jthread thread_;  // last: they run on the members above
  // Several: a note asked for while a round is under way starts a round
  // of its own rather than waiting for that one to end.
  std::vector<std::jthread> aheadThreads_;
};

}  // namespace trov
