#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::handle(const TransferEngine::Event&) {
  reportNotBuilt("AppModel::handle");
}

void AppModel::noteActivity(const std::string&, const std::string&) {
  reportNotBuilt("AppModel::noteActivity");
}

void AppModel::refreshActivity() {
  reportNotBuilt("AppModel::refreshActivity");
}

void AppModel::notify(const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>&, bool) {
  reportNotBuilt("AppModel::notify");
}

void AppModel::offerToSendStoppedChanges(bool) {
  reportNotBuilt("AppModel::offerToSendStoppedChanges");
}

}  // namespace trov
