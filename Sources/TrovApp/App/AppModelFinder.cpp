#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

namespace {

BoolBinding notBuiltBinding(const char* name) {
  return {[name] {
            reportNotBuilt(name);
            return false;
          },
          [name](bool) { reportNotBuilt(name); }};
}

}  // namespace

void AppModel::syncFinder(SyncReason) {
  reportNotBuilt("AppModel::syncFinder");
}

std::optional<SharedConnection> AppModel::sharedConnection() const {
  reportNotBuilt("AppModel::sharedConnection");
  return std::nullopt;
}

BoolBinding AppModel::finderSwitch() {
  return notBuiltBinding("AppModel::finderSwitch");
}

BoolBinding AppModel::autoUpdateSwitch() {
  return notBuiltBinding("AppModel::autoUpdateSwitch");
}

BoolBinding AppModel::folderBinding(const std::string&, const std::vector<std::string>&) {
  return notBuiltBinding("AppModel::folderBinding");
}

void AppModel::checkFinderForChanges(Done done) {
  reportNotBuilt("AppModel::checkFinderForChanges");
  if (done) done();
}

}  // namespace trov
