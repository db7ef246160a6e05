#pragma once

#include <string>

#include "TrovApp/Views/SharedPorts.hpp"

namespace trov {

// The Settings window's server address field: a draft the person edits,
// saved only by a commit (Return, or "Default") of a web address that
// differs from the saved one.
class ServerFieldModel {
 public:
  static constexpr const char* hint = "Not a web address. Press Return on one starting https://";

  explicit ServerFieldModel(SettingsPorts settings) : settings_(std::move(settings)) {}

  // Each time the field comes on screen: the saved address.
  void shown();
  // Every change of the text hides the hint.
  void edit(const std::string& text);
  void commit();
  void useDefault();

  const std::string& draft() const { return draft_; }
  bool wrong() const { return wrong_; }

 private:
  SettingsPorts settings_;
  std::string draft_;
  bool wrong_ = false;
};

}  // namespace trov
