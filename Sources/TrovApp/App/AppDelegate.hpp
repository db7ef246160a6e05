#pragma once

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace trov
