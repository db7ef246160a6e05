#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::loadTags(Done done) {
  reportNotBuilt("AppModel::loadTags");
  if (done) done();
}

void AppModel::applyPendingTags() {
  reportNotBuilt("AppModel::applyPendingTags");
}

void AppModel::makePendingShare() {
  reportNotBuilt("AppModel::makePendingShare");
}

}  // namespace trov
