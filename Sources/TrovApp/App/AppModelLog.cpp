/*
 * Hands the log's path to the workspace, to open or reveal.
 */
#include "TrovApp/App/AppModel.hpp"

namespace trov {

void AppModel::openLog() {
  log_->write("Log opened");
  env_.workspace.open(log_->path().string());
}

void AppModel::revealLog() {
  env_.workspace.reveal(log_->path());
}

}  // namespace trov
