/*
 * Measures how much space the application's local copies take and frees it on request. Both jobs
 * start from the same list of places, do the disk work on a worker and post the outcome to the
 * queue, where the model is looked up again because it may be gone by then. Freeing ends by
 * measuring once more, so the published report follows what was removed.
 */
#include <set>
#include <string>
#include <utility>

#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Model/ItemState.hpp"

namespace trov {

namespace {

constexpr const char* finderLine = "Opened from the trov in the file manager";

}  // namespace

std::vector<LocalCache::Place> AppModel::cachePlaces() const {
  return LocalCache::applicationPlaces(env_.folders, AppIdentity::bundleID(), log_->path());
}

void AppModel::measureCache() {
  workers_.start([places = cachePlaces(), ref = ref(), &queue = env_.queue](std::stop_token) {
    auto report = LocalCache::measure(places);
    queue.post([ref, report = std::move(report)]() mutable {
      auto* model = ref.get();
      if (!model) return;
      model->finder().measure([ref, report = std::move(report)]() mutable {
        auto* model = ref.get();
        if (!model) return;
        // With nothing held, or zero bytes, the report gets no finder line; otherwise that line
        // goes ahead of those for the places.
        if (const auto& held = model->finder().held.get(); held && held->bytes >= 1) {
          report.lines.insert(report.lines.begin(), LocalCache::Line{finderLine, held->bytes});
        }
        model->cacheReport.set(std::move(report));
      });
    });
  });
}

void AppModel::freeUpSpace() {
  auto places = cachePlaces();
  // Files the engine is reading now stay where they are. The job's states
  // are published in batches, so the engine's active items count too.
  std::set<std::string> inFlight;
  if (const auto& job = engine_->job.get()) {
    const auto& active = engine_->activeItemIDs.get();
    for (const auto& item : job->items) {
      if (isInFlight(item.state) || active.contains(item.id))
        inFlight.insert(std::filesystem::path(item.localPath).lexically_normal());
    }
  }
  // The places are evicted from the finder's callback, so that both results can be joined into one
  // total and one sentence.
  finder_->freeUp([ref = ref(), places = std::move(places),
                   inFlight = std::move(inFlight)](LocalCache::Freed finder) mutable {
    auto* model = ref.get();
    if (!model) return;
    model->workers_.start([ref, &queue = model->env_.queue, places = std::move(places),
                           inFlight = std::move(inFlight),
                           finder = std::move(finder)](std::stop_token) mutable {
      auto freed = LocalCache::evict(places, [&](const std::filesystem::path& path) {
        return inFlight.contains(path.lexically_normal().string());
      });
      freed.bytes += finder.bytes;
      freed.left.insert(freed.left.end(), finder.left.begin(), finder.left.end());
      queue.post([ref, sentence = freed.describe()] {
        auto* model = ref.get();
        if (!model) return;
        model->lastFreed.set(sentence);
        model->log().write("Freed up space on this computer: " + sentence);
        model->measureCache();
      });
    });
  });
}

}  // namespace trov
