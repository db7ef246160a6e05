#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/HttpSession.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "TrovApp/App/UpdaterPort.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"
#include "TrovCore/Update/Updater.hpp"

namespace trov {

// Self-update as the program runs it: the updater of the running bundle,
// with an HTTP session of its own, reading the person's automatic-update
// setting from the user defaults at each use.
class AppUpdater final : public UpdaterPort {
 public:
  struct Hooks {
    std::function<void()> terminate;                      // the application's quit
    std::function<void(const std::string& url)> openURL;  // the person's browser
  };

  AppUpdater(MainQueue& queue, TransferLog& log, UserDefaults& defaults,
             const std::vector<std::string>& arguments, Hooks hooks);

  void start() override { updater_.start(); }
  void swapOnTheWayOut(bool systemAsked) override { updater_.swapOnTheWayOut(systemAsked); }
  std::string stateDescription() const override { return Updater::text(updater_.state().get()); }
  Published<Updater::State>& updateState() override { return updater_.state(); }
  UpdateRole role() const override { return updater_.role(); }
  void pressed() override { updater_.pressed(); }

  Updater& updater() { return updater_; }

 private:
  static Updater::Environment environment(MainQueue& queue, HttpSession& session, TransferLog& log,
                                          UserDefaults& defaults,
                                          const std::vector<std::string>& arguments, Hooks hooks);

  std::unique_ptr<HttpSession> session_;
  Updater updater_;
};

}  // namespace trov
