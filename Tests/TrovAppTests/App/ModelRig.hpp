#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/SecretStore.hpp"
#include "Support/FakeNetworkMonitor.hpp"
#include "Support/FakeSleepInhibitor.hpp"
#include "Support/FakeTrovAPI.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/MemoryUserDefaults.hpp"
#include "Support/ScopedVariable.hpp"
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

  // The tags, share and folder calls: each answers through its function
  // when one is set, else as FakeTrovAPI does. Each call is kept.
  std::vector<std::string> tags(std::stop_token stop) override;
  bool sharesSupported(std::stop_token stop) override;
  std::int64_t tagFiles(const std::vector<std::string>& paths, const std::vector<std::string>& tags,
                        std::stop_token stop) override;
  TrovShare createShare(const ShareRequest& request, std::stop_token stop) override;
  using FakeTrovAPI::createShare;
  std::string createFolder(const std::string& path, std::stop_token stop) override;

  std::function<std::vector<std::string>()> onTags;
  std::function<bool()> onSharesSupported;
  std::function<std::int64_t(const std::vector<std::string>& paths)> onTagFiles;
  std::function<TrovShare(const ShareRequest&)> onCreateShare;
  std::function<std::string(const std::string& path)> onCreateFolder;

  struct Tagging {
    std::vector<std::string> paths, tags;
    bool operator==(const Tagging&) const = default;
  };
  std::vector<Tagging> taggings() const;
  std::vector<ShareRequest> shares() const;

  IngestStart ingestBegin(const std::string& drive, const std::string& destination,
                          std::int64_t files, std::int64_t bytes, bool emailMe,
                          std::stop_token) override {
    return onIngestBegin(drive, destination, files, bytes, emailMe);
  }
  void ingestFinish(std::int64_t id, const std::vector<IngestFile>& skipped,
                    const std::vector<std::string>& leftOut, const std::vector<IngestFile>& notSent,
                    std::stop_token) override {
    onIngestFinish(id, skipped, leftOut, notSent);
  }
  std::function<IngestStart(const std::string&, const std::string&, std::int64_t, std::int64_t,
                            bool)>
      onIngestBegin = [](auto&&...) -> IngestStart { throw TrovAPIError::notConnected(); };
  std::function<void(std::int64_t, const std::vector<IngestFile>&, const std::vector<std::string>&,
                     const std::vector<IngestFile>&)>
      onIngestFinish = [](auto&&...) {};

 private:
  mutable std::mutex kept_;
  std::vector<Tagging> taggings_;
  std::vector<ShareRequest> shares_;
};

// The sample account's answer to "who am I".
inline WhoAmI sam() {
  WhoAmI who;
  who.email = "sam@example.com";
  who.client = "Example Films";
  return who;
}

// Runs `work` on the queue and waits for its answer.
template <class F>
auto onQueue(MainQueue& queue, F work) {
  std::promise<decltype(work())> answer;
  queue.post([&] { answer.set_value(work()); });
  return answer.get_future().get();
}

// The model in a temporary home, on the manual queue, with fakes for every
// port. Change `process`, `defaults`, `secrets` or the files before start().

class ModelRig {
 public:
  ModelRig();
  ~ModelRig();

  AppEnv env();
  // The same fakes and folders on a real queue, with real waits and the
  // real service client, as the programs have them (for tests against the
  // local trov service).
  AppEnv realEnv(MainQueue& queue);
  // As a sign-in to the service at `url` leaves this computer: the token in
  // the keychain, the address in TROV_SERVER, the network up.
  void signInTo(const std::string& url, const std::string& token);
  // Leaves a job of one queued file in the saved queue, as an earlier run
  // does; the model sends it when it starts.
  void saveQueuedFile(const std::filesystem::path& file, const std::string& destination);
  // Builds the model on the queue and runs what start-up left queued.
  AppModel& start();
  // Runs the queue until the connection check that is out has ended.
  void waitForCheck();
  // The log's sentences, without their time stamps.
  std::vector<std::string> logLines() const;
  // After start(): adds `files` small files to a signed-in queue whose
  // uploads the service holds at their begin until the engine stops them,
  // and runs until one of them moves.
  void sendHeldFiles(int files);
  // The same with files of the test's own.
  void sendHeldFiles(const std::vector<std::filesystem::path>& paths);
  void storeSettings(const AppSettings& settings);
  AppSettings storedSettings() const;
  std::filesystem::path groupFolder() const { return home / "group"; }

  TempDir home;
  Folders folders = Folders::under(home.path());
  ScopedVariable group{"TROV_GROUP_CONTAINER", (home / "group").string()};
  ManualClock clock;
  ManualMainQueue queue{clock};
  Sleeper* sleeper = nullptr;  // the workers' waits; the clock when none
  MemoryUserDefaults defaults;
  MemorySecretStore secrets;
  FakeNetwork network;
  FakeNotifier notifier;
  FakeClipboard clipboard;
  FakeWorkspace workspace;
  FakeWindowOpener windows;
  FakeFileChooser fileChooser;
  AppEvents events;
  std::function<std::optional<std::string>(const std::filesystem::path&)> volumeUUIDOf;
  std::function<std::optional<VolumeCapacity>(const std::filesystem::path&)> volumeCapacityOf;
  ProcessFacts process;
  BundleFacts bundle;
  std::shared_ptr<FakeSleepInhibitor> inhibitor = std::make_shared<FakeSleepInhibitor>();

  // Every client the model makes is `api` unless `clientFor` answers
  // another; what each was made with is kept.
  struct MadeClient {
    std::string url;
    HTTPTrovAPI::TokenProvider token;
    std::shared_ptr<LANRouter> lan;
    std::string via;
  };
  std::shared_ptr<ScriptedAPI> api = std::make_shared<ScriptedAPI>();
  std::function<std::shared_ptr<TrovAPI>(const MadeClient&)> clientFor;
  std::vector<std::string> clientURLs;
  std::vector<MadeClient> clients;
  FakeFinderMount* finder = nullptr;
  FakeUpdater* updater = nullptr;
  FakeNodeBrowser* nodes = nullptr;
  FakePermissions* permissions = nullptr;
  // Quitting: what the model asked of the shell and the system; the
  // question answers `answer` (the index of a button).
  QuitPorts quitting;
  std::vector<Question> questions;
  std::size_t answer = 0;
  int terminateAsks = 0;
  std::atomic<int> endedWith{-1};  // set from the watchdog's thread
  // The quit watchdog's threads: the model never stops them; the rig does
  // as it goes.
  std::vector<std::jthread> watchdogs;
  std::vector<std::vector<std::string>> spawned;
  std::unique_ptr<AppModel> model;

 private:
  AppEnv envWith(MainQueue& queue, Sleeper& sleeper, ServiceClientFactory makeClient);
};

}  // namespace trov::test
