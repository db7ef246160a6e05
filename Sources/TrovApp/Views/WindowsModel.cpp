/*
 * Keeps the open or closed state of the three scenes in one published value. Every ask to open or
 * close ends in `set`, and opening goes on to bring the window forward.
 */
#include "TrovApp/Views/WindowsModel.hpp"

namespace trov {

SceneSpec sceneSpec(Scene scene) {
  switch (scene) {
    case Scene::settings:
      return {.title = "Trov Settings"};
    case Scene::activity:
      return {.title = "Activity", .identifier = "activity", .width = 900, .height = 640};
    case Scene::menuBarPanel:
      break;
  }
  // Reached for the panel: no identifier, and a height of 0 that leaves it to the content.
  return {.title = "Trov", .width = 330};
}

bool WindowsModel::isShown(Scene scene) const {
  switch (scene) {
    case Scene::settings:
      return shown->settings;
    case Scene::activity:
      return shown->activity;
    case Scene::menuBarPanel:
      break;
  }
  return shown->panel;
}

void WindowsModel::set(Scene scene, bool on) {
  // Without this return, reporting a window closed that is already marked closed would modify
  // `shown` again for nothing.
  if (isShown(scene) == on) return;
  shown.modify([&](Shown& s) {
    switch (scene) {
      case Scene::settings:
        s.settings = on;
        break;
      case Scene::activity:
        s.activity = on;
        break;
      case Scene::menuBarPanel:
        s.panel = on;
        break;
    }
  });
}

void WindowsModel::show(Scene scene) {
  set(scene, true);
  // Calling an empty std::function throws, so this is skipped until the shell has set it.
  if (bringForward) bringForward(scene);
}

void WindowsModel::openSettings() {
  closeMenuBarPanel();
  show(Scene::settings);
}

void WindowsModel::closeMenuBarPanel() {
  set(Scene::menuBarPanel, false);
}

void WindowsModel::openActivity() {
  show(Scene::activity);
}

void WindowsModel::openPanel() {
  show(Scene::menuBarPanel);
}

void WindowsModel::togglePanel() {
  if (shown->panel)
    closeMenuBarPanel();
  else
    openPanel();
}

void WindowsModel::closed(Scene scene) {
  set(scene, false);
}

}  // namespace trov
