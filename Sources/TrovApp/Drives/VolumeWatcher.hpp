#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/VolumeEvents.hpp"
#include "Platform/Volumes.hpp"
#include "TrovApp/App/AppModelRef.hpp"

namespace trov {

// The names at a folder's top level without those that begin with "." (a
// failed listing is empty), in the order the system gives them.
std::vector<std::string> visibleTopLevel(const std::filesystem::path& folder);

// Notices drives and cards as they mount and decides once per mount whether
// to offer one: the ingest sheet for a card, a quiet notification for
// another drive, or nothing. Every mount also tells the transfer engine that
// a drive it waits for may be back. Main queue only.
class VolumeWatcher {
 public:
  using Lister = std::function<std::vector<std::string>(const std::filesystem::path&)>;

  VolumeWatcher(MainQueue& queue, AppModelRef model, Lister list = visibleTopLevel);

  // One mounted volume and what the system says of it (none when that
  // could not be read: the mount is then passed over).
  void mounted(const std::filesystem::path& volume, const std::optional<VolumeFacts>& facts);
  void unmounted(const std::filesystem::path& volume);
  // A change of the mount table: the volumes among its mounts, with their
  // facts read from `volumes`.
  void changed(const MountChanges& changes, const Volumes& volumes);

  // Answers with the top-level names once two listings 1.5 s apart agree
  // (three when empty), or at the tenth wake-up with the last listing.
  static void settledTopLevel(MainQueue& queue, const std::filesystem::path& volume, Lister list,
                              std::function<void(std::vector<std::string>)> done);

 private:
  MainQueue& queue_;
  AppModelRef model_;
  Lister list_;
  std::set<std::string> seen_;
  std::shared_ptr<VolumeWatcher* const> self_;
};

}  // namespace trov
