#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::reconcileWhatTheFinderHolds(bool, Done done) {
  reportNotBuilt("AppModel::reconcileWhatTheFinderHolds");
  if (done) done();
}

void AppModel::dropProblemsTheTrovHasLetGo(Done done) {
  reportNotBuilt("AppModel::dropProblemsTheTrovHasLetGo");
  if (done) done();
}

}  // namespace trov
