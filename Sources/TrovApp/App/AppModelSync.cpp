#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::refreshSync() {
  reportNotBuilt("AppModel::refreshSync");
}

std::optional<double> AppModel::finderSecondsLeft() const {
  reportNotBuilt("AppModel::finderSecondsLeft");
  return std::nullopt;
}

void AppModel::tryAgain(const std::vector<SyncOp>&) {
  reportNotBuilt("AppModel::tryAgain");
}

void AppModel::startSyncWatch() {
  reportNotBuilt("AppModel::startSyncWatch");
}

}  // namespace trov
