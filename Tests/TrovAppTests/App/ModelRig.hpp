#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/SecretStore.hpp"
#include "Support/FakeNetworkMonitor.hpp"
#include "Support/FakeTrovAPI.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/MemoryUserDefaults.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/App/AppModel.hpp"

namespace trov::test {

// A service client whose connection check a test scripts; every other call
// behaves as FakeTrovAPI's.
class ScriptedAPI : public FakeTrovAPI {
 public:
  WhoAmI whoami(std::stop_token stop) override {
    ++whoamiCalls;
    return onWhoami(stop);
  }
  std::function<WhoAmI(std::stop_token)> onWhoami = [](std::stop_token) -> WhoAmI {
    throw TrovAPIError::notConnected();
  };
  std::atomic<int> whoamiCalls{0};
};

// Sets an environment variable for a scope, then puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The model in a temporary home, on the manual queue, with fakes for every
// port. Change `process`, `defaults`, `secrets` or the files before start().
class ModelRig {
 public:
  ModelRig();
  ~ModelRig();

  AppEnv env();
  // Builds the model on the queue and runs what start-up left queued.
  AppModel& start();
  // Runs the queue until the connection check that is out has ended.
  void waitForCheck();
  // The log's sentences, without their time stamps.
  std::vector<std::string> logLines() const;
  void storeSettings(const AppSettings& settings);
  AppSettings storedSettings() const;
  std::filesystem::path groupFolder() const { return home / "group"; }

  TempDir home;
  ScopedVariable group{"TROV_GROUP_CONTAINER", (home / "group").string()};
  ManualClock clock;
  ManualMainQueue queue{clock};
  MemoryUserDefaults defaults;
  MemorySecretStore secrets;
  FakeNetwork network;
  FakeNotifier notifier;
  FakeClipboard clipboard;
  FakeWorkspace workspace;
  FakeWindowOpener windows;
  AppEvents events;
  ProcessFacts process;
  BundleFacts bundle;

  // Every client the model makes is this one; the addresses are kept.
  std::shared_ptr<ScriptedAPI> api = std::make_shared<ScriptedAPI>();
  std::vector<std::string> clientURLs;
  FakeFinderMount* finder = nullptr;
  FakeUpdater* updater = nullptr;
  FakeNodeBrowser* nodes = nullptr;
  FakePermissions* permissions = nullptr;
  std::unique_ptr<AppModel> model;
};

}  // namespace trov::test
