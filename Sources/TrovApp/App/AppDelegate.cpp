#include "TrovApp/App/AppDelegate.hpp"

#include <algorithm>
#include <array>

#include "Platform/UnicodeText.hpp"
#include "TrovApp/App/AppModel.hpp"

namespace trov {

void AppDelegate::setModel(AppModel* model) {
  model_ = model;
  if (!model_ || wired_) return;
  wired_ = true;
  if (shell_.wire) shell_.wire(*model_);
}

void AppDelegate::didFinishLaunching() {
  if (model_ && model_->env().bundle.identifier) shell_.notifier.requestAuthorization({});
  if (model_ && !model_->isConnected()) shell_.windows.openSettings();
}

void AppDelegate::willSleep() {
  if (model_) model_->engine().setHold(std::string(sleepHold), std::string(sleepMessage));
}

void AppDelegate::didWake() {
  if (!model_) return;
  model_->engine().clearHold(std::string(sleepHold));
  model_->env().events.fire(AppEvents::Kind::didWake);
}

bool AppDelegate::shouldHandleReopen(bool hasVisibleWindows) {
  if (!hasVisibleWindows) shell_.windows.openSettings();
  return true;
}

bool AppDelegate::terminationRequested(bool systemAsked) {
  if (model_ && !model_->shouldTerminate(systemAsked)) return false;
  if (shell_.endLoop) shell_.endLoop();
  return true;
}

void AppDelegate::willTerminate() {
  if (model_) model_->prepareToQuit();
}

bool quitCameFromSystem(const std::optional<QuitEvent>& event) {
  if (!event || event->eventClass != "aevt" || event->eventID != "quit" || !event->reason)
    return false;
  static constexpr std::array<std::string_view, 6> systemReasons = {"logo", "rlgo", "rrst",
                                                                    "rsdn", "rest", "shut"};
  return std::find(systemReasons.begin(), systemReasons.end(), *event->reason) !=
         systemReasons.end();
}

namespace {

std::string withoutAll(std::string text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece))
    text.erase(at, piece.size());
  return text;
}

bool isSettingsItem(const std::string& title) {
  const std::string bare = withoutAll(withoutAll(unicodeLowercased(title), "\u2026"), "...");
  return bare == "settings" || bare == "preferences";
}

}  // namespace

void openSettings(WindowList& list) {
  list.closeMenuBarPanel();
  list.activate();
  if (const auto menu = list.applicationMenu()) {
    const auto item = std::find_if(menu->begin(), menu->end(), isSettingsItem);
    if (item != menu->end())
      list.performApplicationMenuItem(static_cast<std::size_t>(item - menu->begin()));
  }
  const auto windows = list.windows();
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (windows[i].visible && windows[i].title.ends_with("Settings")) list.bringForward(i);
}

}  // namespace trov
