#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::connect(const std::string&, Done done) {
  reportNotBuilt("AppModel::connect");
  if (done) done();
}

void AppModel::signInWithBrowser() {
  reportNotBuilt("AppModel::signInWithBrowser");
}

void AppModel::cancelSignIn() {
  reportNotBuilt("AppModel::cancelSignIn");
}

void AppModel::adoptTheFinderSignInIfNeeded(Done done) {
  reportNotBuilt("AppModel::adoptTheFinderSignInIfNeeded");
  if (done) done();
}

void AppModel::connected(const DeviceClaim&) {
  reportNotBuilt("AppModel::connected");
}

void AppModel::finishSignIn(const SignInPoller::State&) {
  reportNotBuilt("AppModel::finishSignIn");
}

}  // namespace trov
