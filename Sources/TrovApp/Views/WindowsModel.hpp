#pragma once

#include <functional>
#include <string>

#include "Platform/Published.hpp"
#include "TrovApp/App/WindowOpener.hpp"

namespace trov {

// The application's places: the Settings window, the Activity window and the
// menu-bar panel.
enum class Scene { settings, activity, menuBarPanel };

struct SceneSpec {
  std::string title{};       // empty: the shell's own
  std::string identifier{};  // empty: none
  int width = 0;             // the size it opens at; 0: its content's
  int height = 0;
};
SceneSpec sceneSpec(Scene scene);

// Which of the application's windows are open, and the asks to open, close
// and bring them forward. The shell shows what `shown` says and reports the
// windows the person closes; the model reaches it as its WindowOpener.
class WindowsModel final : public WindowOpener {
 public:
  struct Shown {
    bool settings = false;
    bool activity = false;
    bool panel = false;
    bool operator==(const Shown&) const = default;
  };

  Published<Shown> shown;
  // Set by the shell: raises and activates a shown window. Called on every
  // ask to open one, also when it is open already.
  std::function<void(Scene)> bringForward;

  // Closes the panel, then shows the Settings window in front.
  void openSettings() override;
  void closeMenuBarPanel() override;
  // Shows the Activity window in front.
  void openActivity();
  // Shows the panel (in front when it is a window of its own).
  void openPanel();
  // The menu-bar item's click: opens the panel, or closes it when open.
  void togglePanel();
  // A window went away without being asked here (the person closed it, or
  // the popup closed itself on a click elsewhere).
  void closed(Scene scene);

  bool isShown(Scene scene) const;

 private:
  void show(Scene scene);
  void set(Scene scene, bool on);
};

}  // namespace trov
