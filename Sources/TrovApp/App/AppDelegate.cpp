/*
 * Passes desktop events on to the model and its environment, and tolerates having no model, as
 * before the hand-over and after setModel(nullptr) at the end. Sleep and wake form a pair that
 * shares one hold name.
 */
#include "TrovApp/App/AppDelegate.hpp"

#include "TrovApp/App/AppModel.hpp"

namespace trov {

void AppDelegate::setModel(AppModel* model) {
  model_ = model;
  // Clearing the model leaves wired_ set, so a later hand-over does not wire again.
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
  // The hold goes first, so whoever hears didWake finds it already lifted.
  model_->engine().clearHold(std::string(sleepHold));
  model_->env().events.fire(AppEvents::Kind::didWake);
}

bool AppDelegate::shouldHandleReopen(bool hasVisibleWindows) {
  if (!hasVisibleWindows) shell_.windows.openSettings();
  return true;
}

bool AppDelegate::terminationRequested(bool systemAsked) {
  // Without a model nothing can refuse, and the loop ends at once.
  if (model_ && !model_->shouldTerminate(systemAsked)) return false;
  if (shell_.endLoop) shell_.endLoop();
  return true;
}

void AppDelegate::willTerminate() {
  if (model_) model_->prepareToQuit();
}

}  // namespace trov
