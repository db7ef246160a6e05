#include "TrovApp/App/NotificationAnswer.hpp"

#include <system_error>

#include "TrovApp/App/AppModel.hpp"

namespace trov {

void answerNotification(AppModel* model, const NotificationAnswer& answer) {
  if (!model) return;
  const auto path = answer.userInfo.find("volumePath");
  const auto name = answer.userInfo.find("volumeName");
  if (path == answer.userInfo.end() || name == answer.userInfo.end()) {
    model->env().windows.openSettings();
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path->second, ec)) return;
  model->ingest().offerIngest(path->second);
}

}  // namespace trov
