#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::copySupportDetails() {
  reportNotBuilt("AppModel::copySupportDetails");
}

}  // namespace trov
