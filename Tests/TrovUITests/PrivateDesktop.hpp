#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/TempDir.hpp"

struct sd_bus;

namespace trov::test {

// A program the test started and ends (SIGTERM, then a wait) when it goes.
class Child {
 public:
  Child() = default;
  // Starts `argv` with fd `reportFd` of a new pipe as the child's fd 3; reads
  // the first line the child writes there (its readiness report).
  static Child withReport(const std::vector<std::string>& argv, std::string& line);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

 private:
  pid_t pid_ = 0;
};

// An X server and a session bus of the test's own, with a stand-in for the
// desktop's StatusNotifierWatcher on it (the part of a panel that tray icons
// register with). Both are open to every local user, so a program the test
// starts as another user can use them.
//
// With `accessibility`, the bus also stands in for the desktop's
// accessibility bus and its registry, as when a screen reader runs: Qt
// programs then publish their widgets there (AT-SPI), and the test reads
// and presses them as assistive technology does.
class PrivateDesktop {
 public:
  // Nothing when Xvfb or dbus-daemon is missing; `why` says which.
  static std::optional<std::string> missing();

  // Without `tray`, nothing on the bus hosts tray icons, as on a desktop
  // without a tray.
  explicit PrivateDesktop(bool accessibility = false, bool tray = true);
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  std::string display() const { return display_; }        // ":N"
  std::string busAddress() const { return busAddress_; }  // "unix:path=…"

  // The bus names of the tray icons registered so far.
  std::vector<std::string> items() const;

  // ---- what the test asks of a registered item (org.kde.StatusNotifierItem)
  // The icon as the tray shows it: its name and every pixmap's bytes.
  std::string iconOf(const std::string& item);
  // Title and text of its tooltip, joined.
  std::string toolTipOf(const std::string& item);
  // A primary click at a point of the screen (the pointer goes there).
  bool activate(const std::string& item, int x, int y);
  // A bar along the top of the screen, `height` high, that declares itself
  // a dock of the desktop, as a panel or a standalone tray does.
  void addTopBar(int height);

  // Visible top-level windows of the X server with this title, as "WxH";
  // with `where`, as "WxH+X+Y" (the place on the screen).
  std::vector<std::string> viewableWindows(const std::string& title, bool where = false) const;

  struct Window {
    std::string id;  // "0x…"
    std::string title;
    std::string transientFor;  // the id of the window it belongs to; empty when none
  };
  // The visible top-level windows, the topmost first.
  std::vector<Window> stack() const;

  // ---- accessibility (AT-SPI)
  // The bus names of the programs that embedded in the registry so far.
  std::vector<std::string> accessibleApps() const;

  struct Accessible {
    std::string bus;
    std::string path;
    std::string role;  // "push button", "label", "dialog" …
    std::string name;
    bool enabled = false;
    std::string window;  // the name of the top-level window it is in
    bool shown = false;
  };
  // The objects of a program, depth first from its root. Without
  // `hiddenToo`, hidden ones and all below them are left out; with it, the
  // closed menus of a menu bar are there too, as a screen reader sees them.
  std::vector<Accessible> objects(const std::string& app, bool hiddenToo = false);
  // Does the object's first action (a button's press).
  bool press(const Accessible& object);

 private:
  void serveWatcher();
  void standInForAccessibility();

  TempDir dir_;
  Child xvfb_;
  Child bus_;
  std::string display_;
  std::string busAddress_;

  void* barConnection_ = nullptr;  // the top bar's connection to the X server
  sd_bus* watcherBus_ = nullptr;
  sd_bus* callerBus_ = nullptr;
  mutable std::mutex lock_;
  std::vector<std::string> items_;
  std::vector<std::string> accessibleApps_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace trov::test
