#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::chooseDriveToIngest() {
  reportNotBuilt("AppModel::chooseDriveToIngest");
}

void AppModel::offerIngest(const std::filesystem::path&) {
  reportNotBuilt("AppModel::offerIngest");
}

void AppModel::ingestFinished(std::int64_t, std::int64_t) {
  reportNotBuilt("AppModel::ingestFinished");
}

void AppModel::resumeIngestIfNeeded() {
  reportNotBuilt("AppModel::resumeIngestIfNeeded");
}

}  // namespace trov
