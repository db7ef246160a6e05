#include "TrovCore/Model/SharedActivity.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/DateFormat.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Model/ActivityHistory.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

using Entries = std::vector<ActivityEntry>;
using Dated = std::vector<std::pair<ActivityEntry, Date>>;
using Steady = std::chrono::steady_clock;

// How long entries nobody waits for may wait for their write: each write
// replaces the list with a new file, which cost a new file on the disk for
// every small file the mount sent.
constexpr auto kWriteEvery = std::chrono::milliseconds(300);

std::vector<ActivityEntry> readList(const fs::path& folder) {
  return container::read<Entries>(folder / SharedActivity::fileName).value_or(Entries{});
}

// Reads, changes and writes the list while holding the lock, so changes
// from the three processes are applied one after another. The list only
// tells the person what happened lately, and every file the mount sends
// adds to it: it is replaced whole but not flushed to the disk (a flush a
// file held up each send, and every send after it, on a busy disk). A
// crash of the computer may lose its last lines; the history keeps them as
// it keeps every line, unflushed as well.
template <class Change>
bool changeList(const fs::path& folder, Change&& change) {
  container::makeFolder(folder);  // a failure shows when the lock cannot be opened
  return container::underLock(folder, SharedActivity::lockName,
                              [&] {
                                Entries list = readList(folder);
                                change(list);
                                if (list.size() > SharedActivity::keep)
                                  list.resize(SharedActivity::keep);
                                return container::write(folder / SharedActivity::fileName,
                                                        json::encode(list), 0600,
                                                        Lasting::throughProcessDeath);
                              })
      .value_or(false);
}

// The entry at the front, or counted into the newest entry when both are of
// one group less than 300 s apart and the entry has a `many` text.
void addTo(Entries& list, const ActivityEntry& entry, Date now) {
  if (entry.group && entry.many && !list.empty()) {
    ActivityEntry& first = list.front();
    // A first entry dated in the future also merges.
    if (first.group == entry.group && Seconds(now - first.at).count() < 300) {
      first.countOneMore(*entry.many);
      first.at = now;
      return;
    }
  }
  list.insert(list.begin(), entry);
}

bool writeAll(const fs::path& folder, const Dated& entries) {
  for (const auto& [entry, now] : entries) ActivityHistory::append(entry, folder);
  return changeList(folder, [&](Entries& list) {
    for (const auto& [entry, now] : entries) addTo(list, entry, now);
  });
}

// The entries of one folder that wait for their write, and the thread of
// this process that writes them. Its lock is held through each write, so
// that a read here sees each entry once, in the file or waiting.
class Waiting {
 public:
  explicit Waiting(fs::path folder) : folder_(std::move(folder)) {}

  void add(const ActivityEntry& entry, Date now) {
    std::lock_guard lock(mutex_);
    waiting_.emplace_back(entry, now);
    // Started when first needed (and again in a child process, which has
    // none of its parent's threads). It never ends: what it has not written
    // when the process ends is what a kill would lose as well.
    if (writerOf_ != ::getpid()) {
      writerOf_ = ::getpid();
      std::thread([this] { run(); }).detach();
    }
    added_.notify_all();
  }

  Entries read() {
    std::lock_guard lock(mutex_);
    Entries list = readList(folder_);
    for (const auto& [entry, now] : waiting_) addTo(list, entry, now);
    if (list.size() > SharedActivity::keep) list.resize(SharedActivity::keep);
    return list;
  }

  void flush() {
    std::lock_guard lock(mutex_);
    write();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      added_.wait(lock, [&] { return !waiting_.empty(); });
      const auto due = lastWrite_ + kWriteEvery;
      if (Steady::now() < due) {
        added_.wait_until(lock, due);
        continue;
      }
      write();
    }
  }

  void write() {  // with the lock held
    if (waiting_.empty()) return;
    std::error_code gone;
    try {
      // A folder removed meanwhile (its domain's, or a test's) is not made again.
      if (fs::is_directory(folder_, gone)) writeAll(folder_, waiting_);
    } catch (const std::exception&) {
      // The list only tells the person what happened lately.
    }
    waiting_.clear();
    lastWrite_ = Steady::now();
  }

  const fs::path folder_;
  std::mutex mutex_;
  std::condition_variable added_;
  Dated waiting_;
  Steady::time_point lastWrite_{};
  pid_t writerOf_ = 0;
};

// One per folder, left at exit: its thread may still be writing then.
Waiting* waitingIn(const fs::path& folder, bool make) {
  static std::mutex mutex;
  static auto* all = new std::map<fs::path, std::unique_ptr<Waiting>>;
  std::lock_guard lock(mutex);
  auto it = all->find(folder);
  if (it == all->end()) {
    if (!make) return nullptr;
    it = all->emplace(folder, std::make_unique<Waiting>(folder)).first;
  }
  return it->second.get();
}

}  // namespace

std::vector<ActivityEntry> SharedActivity::read(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  if (Waiting* waiting = waitingIn(*folder, false)) return waiting->read();
  return readList(*folder);
}

bool SharedActivity::append(const ActivityEntry& entry, const std::optional<fs::path>& folder) {
  if (!folder) return false;
  flushWaiting(*folder);
  ActivityHistory::append(entry, folder);
  return changeList(*folder, [&](Entries& list) { list.insert(list.begin(), entry); });
}

bool SharedActivity::note(const ActivityEntry& entry, const std::optional<fs::path>& folder,
                          Date now) {
  if (!folder) return false;
  // After what waits from this process: the list keeps the order of the calls.
  flushWaiting(*folder);
  return writeAll(*folder, {{entry, now}});
}

void SharedActivity::noteSoon(const ActivityEntry& entry, const fs::path& folder, Date now) {
  container::makeFolder(folder);
  waitingIn(folder, true)->add(entry, now);
}

void SharedActivity::flushWaiting(const fs::path& folder) {
  if (Waiting* waiting = waitingIn(folder, false)) waiting->flush();
}

void SharedActivity::clear(const std::optional<fs::path>& folder) {
  if (!folder) return;
  flushWaiting(*folder);  // what waits goes too
  container::remove(*folder / fileName);
}

std::string SharedActivity::when(Date date, Date now, const std::optional<std::string>& timeZone) {
  const double age = Seconds(now - date).count();
  if (age < 60) return "just now";
  if (age < 3600) return std::to_string(static_cast<long long>(age / 60)) + " min ago";
  if (age < 86400) {
    const auto hours = static_cast<long long>(age / 3600);
    return hours == 1 ? "1 hour ago" : std::to_string(hours) + " hours ago";
  }
  if (age < 172800) return "yesterday";
  return formatDate(date, "d MMM", timeZone);
}

}  // namespace trov
