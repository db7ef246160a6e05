/*
 * Compares successive readings of a mount table on a thread of its own and posts the differences
 * to the main queue. The constructor takes the first reading and starts the thread once both
 * descriptors are registered with epoll; run then waits, reads again, compares and posts. The
 * destructor wakes the thread through an eventfd and joins it before the members it uses are
 * destroyed.
 */
#include "Platform/VolumeEvents.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>

#include "Platform/Problems.hpp"

namespace trov {

namespace {

// The whole table, read again from its start.
std::optional<std::string> readTable(int fd) {
  // The descriptor stays open for epoll, and the previous reading left its offset at the end.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Keeps the order of entries and compares ids alone, so an entry whose other fields changed under
// the same id counts as unchanged.
std::vector<MountEntry> without(const std::vector<MountEntry>& entries,
                                const std::vector<MountEntry>& others) {
  std::set<int> ids;
  for (const auto& other : others) ids.insert(other.id);
  std::vector<MountEntry> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const MountEntry& entry) { return !ids.contains(entry.id); });
  return out;
}

}  // namespace

MountChanges diffMounts(const std::vector<MountEntry>& before,
                        const std::vector<MountEntry>& after) {
  return MountChanges{.mounted = without(after, before), .unmounted = without(before, after)};
}

MountWatch::MountWatch(MainQueue& queue, std::function<void(const MountChanges&)> changed,
                       const std::filesystem::path& mountInfo)
    : queue_(queue),
      changed_(std::make_shared<std::function<void(const MountChanges&)>>(std::move(changed))) {
  table_.reset(::open(mountInfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!table_) return;
  const auto text = readTable(table_.get());
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event onTable{.events = EPOLLPRI | EPOLLERR, .data = {.fd = table_.get()}};
  epoll_event onWake{.events = EPOLLIN, .data = {.fd = wake_.get()}};
  if (!text || !wake_ || !epoll ||
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, table_.get(), &onTable) < 0 ||
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake_.get(), &onWake) < 0)
    return;
  // Set only after every step has succeeded, as watching() reports it, and before the thread
  // starts, as run waits on it.
  epoll_ = std::move(epoll);
  thread_ = std::thread([this, table = parseMountInfo(*text)]() mutable {
    guardThread("The mount watch", [&] { run(std::move(table)); });
  });
}

MountWatch::~MountWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and the thread sees it even if it is busy
    // with a table change now.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void MountWatch::run(std::vector<MountEntry> table) {
  for (;;) {
    epoll_event events[2];
    const int n = ::epoll_wait(epoll_.get(), events, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    bool tableChanged = false;
    for (int i = 0; i < n; ++i) {
      // A stop takes precedence over a table change that arrives in the same batch.
      if (events[i].data.fd == wake_.get()) return;
      tableChanged = true;
    }
    if (!tableChanged) continue;
    const auto text = readTable(table_.get());
    // After a failed reading the old table stays, so the next good one still tells what was
    // missed.
    if (!text) continue;
    auto now = parseMountInfo(*text);
    auto changes = diffMounts(table, now);
    table = std::move(now);
    if (changes.empty()) continue;
    // The post may run after the watch is gone. It holds the callback weakly, and so does nothing
    // then.
    queue_.post([weak = std::weak_ptr(changed_), changes = std::move(changes)] {
      if (const auto changed = weak.lock(); changed && *changed) (*changed)(changes);
    });
  }
}

}  // namespace trov
