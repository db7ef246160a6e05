#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

std::vector<LocalCache::Place> AppModel::cachePlaces() const {
  reportNotBuilt("AppModel::cachePlaces");
  return {};
}

void AppModel::measureCache() {
  reportNotBuilt("AppModel::measureCache");
}

void AppModel::freeUpSpace() {
  reportNotBuilt("AppModel::freeUpSpace");
}

}  // namespace trov
