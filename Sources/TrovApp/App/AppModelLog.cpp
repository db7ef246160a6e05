#include "TrovApp/App/AppModel.hpp"

namespace trov {

void AppModel::openLog() {
  log_->write("Log opened");
  env_.workspace.open(log_->url().string());
}

void AppModel::revealLog() {
  env_.workspace.reveal(log_->url());
}

}  // namespace trov
