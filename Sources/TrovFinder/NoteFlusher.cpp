#include "NoteFlusher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/TimingMarks.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

// How long the flushing thread goes on once told to end. A note written in
// its place already outlasts the host; the flush is only for a crash of the
// computer, and on a disk busy with other writers each flush waits for the
// file system's commit: a backlog of them held a host's stop for 18 s.
constexpr auto kLastFlushes = std::chrono::seconds(1);

// How long a note handed over waits before its flush. Well within the
// system's own writeback of what programs write (5 s or more).
constexpr auto kSettle = std::chrono::milliseconds(2000);

// Rounds of notes flushed ahead that may be under way at once, and the
// flushes one round has under way at once.
constexpr int kAheadRounds = 4;
constexpr std::size_t kFlushesTogether = 8;

// False with errno set when the file or folder cannot be flushed; a file
// gone meanwhile (sent, or its note taken back) needs nothing, and
// `gone` says so.
bool flushed(const fs::path& path, int flags, bool* gone) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (gone) *gone = fd < 0 && errno == ENOENT;
  if (fd < 0) return errno == ENOENT;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// Starts a note's writeback without waiting for it.
void startWriteback(const fs::path& note) {
  const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

}  // namespace

NoteFlusher::Tuning NoteFlusher::standard() {
  return {.settle = kSettle, .flush = flushed};
}

NoteFlusher::NoteFlusher(std::function<void(const std::string&)> log)
    : NoteFlusher(std::move(log), standard()) {}

NoteFlusher::NoteFlusher(std::function<void(const std::string&)> log, Tuning tuning)
    : log_(std::move(log)),
      tuning_(std::move(tuning)),
      thread_([this](std::stop_token stop) { run(stop); }) {
  for (int i = 0; i < kAheadRounds; ++i)
    aheadThreads_.emplace_back([this](std::stop_token stop) { runAhead(stop); });
}

NoteFlusher::~NoteFlusher() {
  for (auto& ahead : aheadThreads_) ahead.request_stop();
  thread_.request_stop();
  for (auto& ahead : aheadThreads_) ahead.join();
  thread_.join();
  {
    std::lock_guard lock(ahead_->mutex);
    ahead_->ended = true;
  }
  ahead_->changed.notify_all();
  timingMark("host: notes flushed");
}

void NoteFlusher::add(const fs::path& note) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = waiting_.empty();
    const auto [it, added] = waiting_.try_emplace(note);
    it->second.seq = ++handedSeq_;
    if (added) it->second.first = std::chrono::steady_clock::now();
  }
  // Otherwise the thread already waits for the earliest note to settle.
  if (first) handed_.notify_one();
}

std::function<bool(std::stop_token)> NoteFlusher::flushAhead(const fs::path& note) {
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(ahead_->mutex);
    ahead_->waiting.insert(note);
    mine = ++ahead_->asked;
  }
  ahead_->changed.notify_all();
  return [ahead = ahead_, mine](std::stop_token stop) {
    std::unique_lock lock(ahead->mutex);
    ahead->changed.wait(lock, stop, [&] { return ahead->flushed >= mine || ahead->ended; });
    return ahead->flushed >= mine;
  };
}

// Not cut short at the end: each round is a few notes.
void NoteFlusher::runAhead(std::stop_token stop) {
  Ahead& ahead = *ahead_;
  for (;;) {
    std::set<fs::path> notes;
    std::uint64_t from = 0;
    std::uint64_t upTo = 0;
    {
      std::unique_lock lock(ahead.mutex);
      if (!ahead.changed.wait(lock, stop, [&] { return !ahead.waiting.empty(); })) return;
      notes = std::exchange(ahead.waiting, {});
      from = ahead.taken;
      upTo = ahead.taken = ahead.asked;
    }
    // What was handed over before this flush began is flushed by it.
    std::uint64_t handedBefore = 0;
    {
      std::lock_guard lock(mutex_);
      handedBefore = handedSeq_;
    }
    flushTogether(notes);
    {
      std::lock_guard lock(mutex_);
      for (const auto& note : notes)
        if (const auto it = waiting_.find(note);
            it != waiting_.end() && it->second.seq <= handedBefore)
          waiting_.erase(it);
    }
    {
      std::lock_guard lock(ahead.mutex);
      ahead.endedEarly.emplace(from, upTo);
      for (auto it = ahead.endedEarly.begin();
           it != ahead.endedEarly.end() && it->first == ahead.flushed;
           it = ahead.endedEarly.erase(it))
        ahead.flushed = it->second;
    }
    ahead.changed.notify_all();
  }
}

void NoteFlusher::run(std::stop_token stop) {
  for (;;) {
    std::set<fs::path> notes;
    {
      std::unique_lock lock(mutex_);
      // Once stopped, what was handed over is still flushed (for a moment),
      // settled or not.
      if (!handed_.wait(lock, stop, [&] { return !waiting_.empty(); })) return;
      for (;;) {
        auto soonest = std::chrono::steady_clock::time_point::max();
        for (const auto& [note, handed] : waiting_) soonest = std::min(soonest, due(handed));
        if (stop.stop_requested() || waiting_.empty() ||
            std::chrono::steady_clock::now() >= soonest)
          break;
        handed_.wait_until(lock, stop, soonest, [] { return false; });
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = waiting_.begin(); it != waiting_.end();)
        if (stop.stop_requested() || due(it->second) <= now) {
          notes.insert(it->first);
          it = waiting_.erase(it);
        } else {
          ++it;
        }
    }
    if (!notes.empty()) flush(notes, stop);
  }
}

std::chrono::steady_clock::time_point NoteFlusher::due(const Handed& handed) const {
  return handed.first + tuning_.settle;
}

bool NoteFlusher::pastLastFlushes(std::stop_token stop) {
  if (!stop.stop_requested()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!lastFlushesEnd_) lastFlushesEnd_ = now + kLastFlushes;
  return now >= *lastFlushesEnd_;
}

// Every note's writeback is started before the first is waited for: their
// blocks are then allocated in one transaction of the file system, whose
// commit the first flush waits for and the others find done. Flushed one
// by one, each note cost a commit of its own, and every change in the
// unsent folder (under the node table's lock) waited behind them.
void NoteFlusher::flush(const std::set<fs::path>& notes, std::stop_token stop) {
  if (notes.size() > 1 && !stop.stop_requested())
    for (const auto& note : notes) startWriteback(note);
  std::set<fs::path> folders;
  std::size_t flushedNotes = 0;
  for (const auto& note : notes) {
    if (pastLastFlushes(stop)) {
      log_("ending with " + std::to_string(notes.size() - flushedNotes) +
           " notes written but not flushed to the disk; the system writes them");
      break;
    }
    ++flushedNotes;
    bool gone = false;
    if (!tuning_.flush(note, 0, &gone))
      log_("could not flush the note " + note.string() + ": " + std::strerror(errno));
    if (!gone) folders.insert(note.parent_path());
  }
  // The notes took their places by renames, which live in the folder; a
  // note gone needs neither.
  for (const auto& folder : folders)
    if (!tuning_.flush(folder, O_DIRECTORY, nullptr))
      log_("could not flush the folder " + folder.string() + ": " + std::strerror(errno));
}

// Each note of a round flushed ahead and its folder are flushed at once,
// on threads of their own: the file system shares one flush of the device
// among those under way together, where one after the other each waits for
// its own (on a disk busy with other writers, behind their writes). A
// folder is flushed even where its note went meanwhile: a round is a few
// notes, and the order of the flushes does not matter, only their end.
void NoteFlusher::flushTogether(const std::set<fs::path>& notes) {
  std::vector<std::pair<fs::path, int>> all;
  std::set<fs::path> folders;
  for (const auto& note : notes) {
    all.emplace_back(note, 0);
    if (folders.insert(note.parent_path()).second)
      all.emplace_back(note.parent_path(), O_DIRECTORY);
  }
  std::atomic<std::size_t> next{0};
  const auto flushSome = [&] {
    for (std::size_t i; (i = next++) < all.size();) {
      const auto& [path, flags] = all[i];
      bool gone = false;
      if (!tuning_.flush(path, flags, flags ? nullptr : &gone))
        log_(std::string("could not flush the ") + (flags ? "folder " : "note ") + path.string() +
             ": " + std::strerror(errno));
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < std::min(all.size(), kFlushesTogether); ++i) {
      try {
        helpers.emplace_back(flushSome);
      } catch (const std::system_error&) {
        break;  // no thread to be had: this one flushes the rest
      }
    }
    flushSome();
  }
}

}  // namespace trov
