#pragma once

#include <string>

namespace trov {

class AppModel;

// The Settings window's server address field: a draft the person edits,
// saved only by a commit (Return, or "Default") of a web address that
// differs from the saved one.
class ServerFieldModel {
 public:
  static constexpr const char* hint = "Not a web address. Press Return on one starting https://";

  explicit ServerFieldModel(AppModel& model) : model_(model) {}

  // Each time the field comes on screen: the saved address.
  void shown();
  // Every change of the text hides the hint.
  void edit(const std::string& text);
  void commit();
  void useDefault();

  const std::string& draft() const { return draft_; }
  bool wrong() const { return wrong_; }

 private:
  AppModel& model_;
  std::string draft_;
  bool wrong_ = false;
};

}  // namespace trov
