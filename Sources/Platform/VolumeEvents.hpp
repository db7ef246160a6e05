#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/UniqueFd.hpp"
#include "Platform/Volumes.hpp"

namespace trov {

// What changed between two readings of a mount table. A mount is known by
// its id, so a file system mounted again on the same path is a new mount.
struct MountChanges {
  std::vector<MountEntry> mounted;    // in the order of the later table
  std::vector<MountEntry> unmounted;  // in the order of the earlier table
  bool empty() const { return mounted.empty() && unmounted.empty(); }
};
MountChanges diffMounts(const std::vector<MountEntry>& before,
                        const std::vector<MountEntry>& after);

// Watches a mountinfo table with epoll (the kernel flags the file with
// EPOLLPRI on each mount and unmount) and tells each change on the main
// queue. The table as it stands at construction is the starting point: what
// is mounted already is never told.
class MountWatch {
 public:
  MountWatch(MainQueue& queue, std::function<void(const MountChanges&)> changed,
             const std::filesystem::path& mountInfo = "/proc/self/mountinfo");
  ~MountWatch();
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // False when the table could not be opened or watched: nothing is told.
  bool watching() const { return static_cast<bool>(epoll_); }

 private:
  void run(std::vector<MountEntry> table);

  MainQueue& queue_;
  std::shared_ptr<std::function<void(const MountChanges&)>> changed_;
  UniqueFd table_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace trov
