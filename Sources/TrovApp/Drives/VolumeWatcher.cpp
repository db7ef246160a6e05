/*
 * Turns mount events into at most one offer per mount. changed picks the volumes out of a mount
 * table change and passes them to unmounted and mounted; mounted tells the engine, leaves out the
 * root, fixed drives and those answered with never, and hands the rest to settledTopLevel. A
 * Settle object carries that wait on queue timers and calls back with the names, which decide
 * between card and disk and so the offer. seen_ ties the calls together: a path stays in it until
 * unmounted removes it, so a repeated report of the same mount does nothing.
 */
#include "TrovApp/Drives/VolumeWatcher.hpp"

#include <algorithm>
#include <chrono>

#include "TrovApp/App/AppModel.hpp"

namespace trov {

namespace {

constexpr auto settleStep = std::chrono::milliseconds(1500);
constexpr int settleWakeUps = 10;

// One settle wait: lists again every 1.5 s until the top level holds still.
struct Settle : std::enable_shared_from_this<Settle> {
  MainQueue& queue;
  std::filesystem::path volume;
  VolumeWatcher::Lister list;
  std::function<void(std::vector<std::string>)> done;
  std::vector<std::string> previous;
  int wakeUps = 0;
  // Set when the last comparison found two empty listings; one more empty listing then ends the
  // wait.
  bool emptyOnce = false;
  Timer timer;

  Settle(MainQueue& q, std::filesystem::path v, VolumeWatcher::Lister l,
         std::function<void(std::vector<std::string>)> d)
      : queue(q), volume(std::move(v)), list(std::move(l)), done(std::move(d)) {}

  void wait() {
    // The pending callback holds a shared pointer to this object, which keeps it alive after
    // settledTopLevel has returned.
    timer = queue.schedule(settleStep, [self = shared_from_this()] { self->wake(); });
  }

  void wake() {
    // Bounds the wait at 10 x 1.5 s = 15 s for a volume that keeps changing; the tenth wake-up
    // does not list again but hands over what the ninth found.
    if (++wakeUps == settleWakeUps) return finish(std::move(previous));
    auto now = list(volume);
    // Sorts copies, because the system may give the same names in another order; the listing
    // passed on keeps its own order.
    auto a = previous, b = now;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a == b) {
      if (emptyOnce || !now.empty()) return finish(std::move(now));
      emptyOnce = true;
    } else {
      emptyOnce = false;
    }
    previous = std::move(now);
    wait();
  }

  void finish(std::vector<std::string> names) { done(std::move(names)); }
};

}  // namespace

std::vector<std::string> visibleTopLevel(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(".")) names.push_back(std::move(name));
  }
  // An error halfway through drops the names already read, so a partial listing is not taken for
  // the whole folder.
  if (ec) names.clear();
  return names;
}

VolumeWatcher::VolumeWatcher(MainQueue& queue, AppModelRef model, Lister list)
    : queue_(queue),
      model_(model),
      list_(std::move(list)),
      self_(std::make_shared<VolumeWatcher* const>(this)) {}

void VolumeWatcher::settledTopLevel(MainQueue& queue, const std::filesystem::path& volume,
                                    Lister list,
                                    std::function<void(std::vector<std::string>)> done) {
  auto settle = std::make_shared<Settle>(queue, volume, std::move(list), std::move(done));
  settle->previous = settle->list(volume);
  settle->wait();
}

void VolumeWatcher::changed(const MountChanges& changes, const Volumes& volumes) {
  // Unmounts go first, so a path that was unmounted and mounted again within one change counts as
  // a new mount.
  for (const auto& mount : changes.unmounted)
    if (volumes.isVolume(mount)) unmounted(mount.mountPath);
  for (const auto& mount : changes.mounted)
    if (volumes.isVolume(mount)) mounted(mount.mountPath, volumes.facts(mount));
}

void VolumeWatcher::unmounted(const std::filesystem::path& volume) {
  seen_.erase(volume.string());
}

void VolumeWatcher::mounted(const std::filesystem::path& volume,
                            const std::optional<VolumeFacts>& facts) {
  auto* model = model_.get();
  // The path is recorded before the facts are checked, so a mount without facts also stays passed
  // over until it is unmounted.
  if (!model || !seen_.insert(volume.string()).second || !facts) return;
  const bool fixed = !facts->ejectable && !facts->removable;
  const std::string name = facts->name.empty() ? volume.filename().string() : facts->name;
  // Comes before the returns below, so a waiting transfer hears of fixed drives and of those never
  // to be offered too.
  model->engine().driveMayBeBack();
  if (facts->root || fixed) return;

  std::optional<VolumeRules::Answer> remembered;
  // Answers are remembered by UUID; a volume without one is treated as not yet answered.
  if (const auto& volumesMemory = model->settings().rememberedVolumes; facts->uuid && volumesMemory)
    if (const auto it = volumesMemory->find(*facts->uuid); it != volumesMemory->end())
      remembered = it->second;
  if (remembered == VolumeRules::Answer::never) {
    model->log().write("\"" + name + "\" was plugged in; this computer was told not to offer it");
    return;
  }
  settledTopLevel(queue_, volume, list_,
                  [weak = std::weak_ptr(self_), volume, name, uuid = facts->uuid,
                   remembered](std::vector<std::string> topLevel) {
                    const auto self = weak.lock();
                    if (!self) return;
                    auto* model = (*self)->model_.get();
                    if (!model) return;
                    const bool card = VolumeRules::isCard(topLevel);
                    const auto offer = VolumeRules::offer(card, remembered, true, false);
                    model->log().write("\"" + name + "\" was plugged in: " +
                                       (card ? "a camera card" : "a disk") + ", " +
                                       (offer == VolumeRules::Offer::sheet ? "asking where it goes"
                                        : offer == VolumeRules::Offer::notify ? "offering quietly"
                                                                              : "staying quiet"));
                    // The running ingest's own drive coming back is not offered again; a
                    // different drive at the same path (another UUID) is a new one.
                    const auto& job = model->engine().job.get();
                    // A job that recorded no UUID is matched by its path alone.
                    if (job && job->ingest && job->ingest->volumePath == volume.string() &&
                        (!job->ingest->volumeUUID || job->ingest->volumeUUID == uuid)) {
                      model->engine().driveMayBeBack();
                      return;
                    }
                    if (offer == VolumeRules::Offer::sheet)
                      model->ingest().offerIngest(volume);
                    else if (offer == VolumeRules::Offer::notify)
                      model->drops().offerDisk(volume, name);
                  });
}

}  // namespace trov
