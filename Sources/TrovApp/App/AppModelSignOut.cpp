#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::confirmSignOut(const RefusedToken&, const std::string&, Done done) {
  reportNotBuilt("AppModel::confirmSignOut");
  if (done) done();
}

void AppModel::signedOut(const std::optional<std::string>&, bool) {
  reportNotBuilt("AppModel::signedOut");
}

void AppModel::disconnect() {
  reportNotBuilt("AppModel::disconnect");
}

void AppModel::sendAgainIfTheTrovHadStoppedUs() {
  reportNotBuilt("AppModel::sendAgainIfTheTrovHadStoppedUs");
}

}  // namespace trov
