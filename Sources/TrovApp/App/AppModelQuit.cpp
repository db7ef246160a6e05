#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::quit() {
  reportNotBuilt("AppModel::quit");
}

bool AppModel::askIfNeeded(QuitPolicy::QuitReason) {
  reportNotBuilt("AppModel::askIfNeeded");
  return true;
}

bool AppModel::shouldTerminate(bool) {
  reportNotBuilt("AppModel::shouldTerminate");
  return true;
}

void AppModel::prepareToQuit() {
  reportNotBuilt("AppModel::prepareToQuit");
}

void AppModel::restartIntoInstalled(const std::string&) {
  reportNotBuilt("AppModel::restartIntoInstalled");
}

void AppModel::checkInstalledUnderneath() {
  reportNotBuilt("AppModel::checkInstalledUnderneath");
}

}  // namespace trov
