#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::offerDisk(const std::filesystem::path&, const std::string&) {
  reportNotBuilt("AppModel::offerDisk");
}

std::optional<std::string> AppModel::volumeUUID(const std::filesystem::path&) {
  reportNotBuilt("AppModel::volumeUUID");
  return std::nullopt;
}

}  // namespace trov
