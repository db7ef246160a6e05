/*
 * Keeps a draft address apart from the saved one; commit trims and checks it, and writes only a
 * valid address that differs.
 */
#include "TrovApp/Views/ServerFieldModel.hpp"

#include "Platform/Text.hpp"
#include "TrovApp/App/AppSettings.hpp"

namespace trov {

void ServerFieldModel::shown() {
  edit(settings_.get().serverURL);
}

void ServerFieldModel::edit(const std::string& text) {
  draft_ = text;
  wrong_ = false;
}

void ServerFieldModel::commit() {
  const std::string trimmed = trimmedWhitespaceAndNewlines(draft_);
  if (!AppSettings::isServer(trimmed)) {
    wrong_ = true;
    return;
  }
  // Done before the comparison below, so stray spaces leave the field even when nothing needs
  // saving.
  if (trimmed != draft_) edit(trimmed);
  if (trimmed == settings_.get().serverURL) return;
  settings_.change([&](AppSettings& settings) { settings.serverURL = trimmed; });
}

void ServerFieldModel::useDefault() {
  edit(std::string(AppSettings::builtInServer));
  commit();
}

}  // namespace trov
