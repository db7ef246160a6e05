#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

class AppModel;
class Notifier;
class WindowOpener;

// What reaches the application from the desktop session, turned into the
// model's calls: the hand-over of the model, the end of launching, sleep
// and wake, re-opening, and the requests to end. The shell (the Qt event
// loop, the signals, logind) calls it on the main queue.
class AppDelegate {
 public:
  struct Shell {
    WindowOpener& windows;
    Notifier& notifier;
    // Ends the event loop; the will-terminate notice follows from it.
    std::function<void()> endLoop;
    // Runs with the model the first time it is handed over.
    std::function<void(AppModel&)> wire = {};
  };

  static constexpr std::string_view sleepHold = "sleep";
  static constexpr std::string_view sleepMessage = "The computer is asleep; picking up on wake";

  explicit AppDelegate(Shell shell) : shell_(std::move(shell)) {}

  // The hand-over; may come many times with the same model, wiring once.
  void setModel(AppModel* model);
  AppModel* model() const { return model_; }

  // Asks for notifications (only for a bundled build) and shows Settings
  // when the computer is not signed in.
  void didFinishLaunching();
  void willSleep();
  void didWake();
  // Settings when no window is visible; always true.
  bool shouldHandleReopen(bool hasVisibleWindows);
  // A request to end the application: the model decides (a system request
  // is never asked), and when it agrees the loop ends. Answers whether it
  // ends.
  bool terminationRequested(bool systemAsked);
  void willTerminate();

 private:
  Shell shell_;
  AppModel* model_ = nullptr;
  bool wired_ = false;
};

// Whether a quit request came from the system's log-out, restart or
// shut-down: an event of class "aevt" and identifier "quit" whose "why?"
// reason is one of the six system codes.
struct QuitEvent {
  std::string eventClass;
  std::string eventID;
  std::optional<std::string> reason;
};
bool quitCameFromSystem(const std::optional<QuitEvent>& event);

// The desktop's side of bringing the Settings window forward.
class WindowList {
 public:
  struct Window {
    std::string title;
    bool visible = false;
  };
  virtual ~WindowList() = default;
  virtual void closeMenuBarPanel() = 0;
  virtual void activate() = 0;
  // The application menu's item titles; none when there is no such menu.
  virtual std::optional<std::vector<std::string>> applicationMenu() const = 0;
  virtual void performApplicationMenuItem(std::size_t index) = 0;
  virtual std::vector<Window> windows() const = 0;
  virtual void bringForward(std::size_t index) = 0;
};

// Closes the panel, activates the application, runs the application menu's
// Settings (or Preferences) item, then brings every visible window whose
// title ends in "Settings" forward.
void openSettings(WindowList& list);

}  // namespace trov
