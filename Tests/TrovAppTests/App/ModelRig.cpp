/*
 * Builds an AppModel on fakes and drives it from a test. The constructor fills in the process,
 * bundle and quit ports, envWith() gathers them with the other fakes into an AppEnv, and start()
 * creates the model on the manual queue. Tests set up the rig first, then run the queue until the
 * state they want is reached. The default service client, ScriptedAPI, answers from a test's
 * function where one is set and otherwise falls back to FakeTrovAPI.
 */
#include "ModelRig.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/MainBundle.hpp"
#include "Support/SampleJob.hpp"
#include "TrovCore/Model/QueueStore.hpp"

namespace trov::test {

// A scripted answer replaces the base version entirely, so enter() is called here with the call's
// name and stop token before the function runs.
std::vector<std::string> ScriptedAPI::tags(std::stop_token stop) {
  if (!onTags) return FakeTrovAPI::tags(stop);
  enter(Op::other, "tags", stop);
  return onTags();
}

bool ScriptedAPI::sharesSupported(std::stop_token stop) {
  if (!onSharesSupported) return FakeTrovAPI::sharesSupported(stop);
  enter(Op::other, "shares supported", stop);
  return onSharesSupported();
}

std::int64_t ScriptedAPI::tagFiles(const std::vector<std::string>& paths,
                                   const std::vector<std::string>& tags, std::stop_token stop) {
  {
    // Kept before answering, so a call whose function throws is still counted. The lock ends with
    // this block; a scripted function can therefore call taggings() without deadlocking on the
    // mutex.
    std::lock_guard lock(kept_);
    taggings_.push_back({paths, tags});
  }
  if (!onTagFiles) return FakeTrovAPI::tagFiles(paths, tags, stop);
  enter(Op::other, "tag files", stop);
  return onTagFiles(paths);
}

TrovShare ScriptedAPI::createShare(const ShareRequest& request, std::stop_token stop) {
  {
    std::lock_guard lock(kept_);
    shares_.push_back(request);
  }
  if (!onCreateShare) return FakeTrovAPI::createShare(request, stop);
  enter(Op::other, "share", stop);
  return onCreateShare(request);
}

std::string ScriptedAPI::createFolder(const std::string& path, std::stop_token stop) {
  if (!onCreateFolder) return FakeTrovAPI::createFolder(path, stop);
  enter(Op::other, "create folder " + path, stop);
  return onCreateFolder(path);
}

// Returns a copy made under the lock, so a test can read it while workers add more.
std::vector<ScriptedAPI::Tagging> ScriptedAPI::taggings() const {
  std::lock_guard lock(kept_);
  return taggings_;
}

std::vector<ShareRequest> ScriptedAPI::shares() const {
  std::lock_guard lock(kept_);
  return shares_;
}

ModelRig::ModelRig() {
  process.arguments = {"/opt/Trov/Trov"};
  process.pid = 4242;
  process.euid = 501;
  process.osVersion = "Test OS 1";
  process.hostName = [] { return std::optional<std::string>("Test Host"); };
  bundle = BundleFacts{.identifier = "example.trov.mac",
                       .group = std::string(BundleFacts::shippingGroup),
                       .shortVersion = "1.2.3",
                       .build = "123",
                       .copyright = std::nullopt,
                       .bundle = std::nullopt};
  // These ports record what the model asked for instead of ending the test program. The answer is
  // read at each question, so a test can change it between two of them.
  quitting = QuitPorts{
      .ask =
          [this](const Question& question) {
            questions.push_back(question);
            return answer;
          },
      .terminate = [this] { ++terminateAsks; },
      .spawn =
          [this](const std::filesystem::path& program, const std::vector<std::string>& args) {
            spawned.push_back(args);
            // Puts the program in front of its arguments, so a call with "/bin/x" and {"-a"} is
            // kept as {"/bin/x", "-a"}.
            spawned.back().insert(spawned.back().begin(), program.string());
          },
      .endProcess = [this](int status) { endedWith = status; },
      .watchdog =
          [this](Duration after, std::function<void()> then) {
            watchdogs.emplace_back([this, after, then = std::move(then)](std::stop_token stop) {
              try {
                (sleeper ? *sleeper : static_cast<Sleeper&>(clock)).sleep(after, stop);
              } catch (const Cancelled&) {
                // Destroying the jthread requests a stop and joins, which ends the sleep with
                // Cancelled. Returning here skips then() while the rig is going away, and an
                // exception leaving the thread would end the whole program.
                return;
              }
              then();
            });
          },
      .idleSeconds = {}};
}

ModelRig::~ModelRig() {
  if (model) {
    // The model is built on the queue, so it is destroyed there too, while the fakes it uses still
    // exist.
    queue.post([this] { model.reset(); });
    queue.runUntilIdle();
  }
  // Replaces the facts that start() installed, so they do not carry over into the next test.
  BundleFacts{}.install();
}

AppEnv ModelRig::env() {
  return envWith(
      queue, sleeper ? *sleeper : static_cast<Sleeper&>(clock),
      [this](const std::string& url, HTTPTrovAPI::TokenProvider token,
             std::shared_ptr<LANRouter> lan, const std::string& via) -> std::shared_ptr<TrovAPI> {
        // Recorded before clientFor is asked, because it is handed the record itself. When it
        // answers null, the shared api is used.
        clientURLs.push_back(url);
        clients.push_back({url, std::move(token), std::move(lan), via});
        if (clientFor)
          if (auto made = clientFor(clients.back())) return made;
        return api;
      });
}

// Works on the caller's queue rather than the rig's, and bypasses clientFor, so clients made this
// way are not recorded.
AppEnv ModelRig::realEnv(MainQueue& queue) {
  return envWith(queue, SystemClock::shared(), httpServiceClients());
}

// The parameters queue and sleeper hide the members of the same names, which is how env() and
// realEnv() choose different ones. Everything else comes from the rig.
AppEnv ModelRig::envWith(MainQueue& queue, Sleeper& sleeper, ServiceClientFactory makeClient) {
  return AppEnv{
      .queue = queue,
      .sleeper = sleeper,
      .defaults = defaults,
      .secrets = secrets,
      .folders = folders,
      .process = process,
      .bundle = bundle,
      .makeClient = std::move(makeClient),
      .makeNetworkMonitor = network.factory(),
      .volumeUUIDOf = volumeUUIDOf,
      .volumeCapacityOf = volumeCapacityOf,
      .makeFinderMount =
          [this](TransferLog&) {
            // Ownership goes to the caller and the rig keeps a plain pointer: null until the
            // factory has run, and valid just as long as the fake's owner keeps it. The other
            // factories below work alike.
            auto made = std::make_unique<FakeFinderMount>();
            finder = made.get();
            return made;
          },
      .makeUpdater =
          [this](TransferLog&) {
            auto made = std::make_unique<FakeUpdater>();
            updater = made.get();
            return made;
          },
      .makeNodeBrowser =
          [this](std::shared_ptr<LANRouter>) {
            auto made = std::make_unique<FakeNodeBrowser>();
            nodes = made.get();
            return made;
          },
      .makePermissions =
          [this] {
            auto made = std::make_unique<FakePermissions>();
            permissions = made.get();
            return made;
          },
      .notifier = notifier,
      .clipboard = clipboard,
      .workspace = workspace,
      .windows = windows,
      .events = events,
      .quitting = quitting,
      .fileChooser = &fileChooser,
      .inhibitor = inhibitor,
  };
}

void ModelRig::saveQueuedFile(const std::filesystem::path& file, const std::string& destination) {
  QueueStore(QueueStore::defaultPath(folders)).save(queuedFileJob(file, destination));
}

AppModel& ModelRig::start() {
  bundle.install();
  // env() is called inside the posted block, so it picks up the rig as it stands when the model is
  // built.
  queue.post([this] { model = std::make_unique<AppModel>(env()); });
  queue.runUntilIdle();
  return *model;
}

void ModelRig::signInTo(const std::string& url, const std::string& token) {
  network.set(PathStatus::satisfied);
  // Installed before Keychain::service() is asked for a name, since that call takes no facts as
  // arguments.
  bundle.install();
  secrets.put(Keychain::service(), Keychain::account, token);
  process.environment["TROV_SERVER"] = url;
}

void ModelRig::waitForCheck() {
  queue.runUntil([this] { return !model->checkingServer.get(); });
}

std::vector<std::string> ModelRig::logLines() const {
  std::vector<std::string> lines;
  const auto text = readFile(TransferLog::defaultPath(folders));
  if (!text) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first double space: "10:15  Sent a  b" gives "Sent a  b". A line without one is
    // kept whole, and a missing log gives an empty list.
    const auto gap = line.find("  ");
    lines.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
  }
  return lines;
}

void ModelRig::sendHeldFiles(int files) {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < files; ++i)
    paths.push_back(home.write("Shoot/clip" + std::to_string(i) + ".mov", "bytes"));
  sendHeldFiles(paths);
}

void ModelRig::sendHeldFiles(const std::vector<std::filesystem::path>& paths) {
  network.set(PathStatus::satisfied);
  // Holds just the calls whose name starts with "begin "; others pass straight through.
  api->setHook([](const std::string& call, std::stop_token stop) {
    if (!call.starts_with("begin ")) return;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The condition is never true, so a stop request is what ends the wait. The mutex and
    // condition belong to this one call, so held uploads do not block each other.
    never.wait(lock, stop, [] { return false; });
    throw Cancelled();
  });
  model->engine().ensureJob("Shoot", "Jobs/Shoot", "Example Films");
  model->engine().add(paths);
  // Returns with the uploads still held, leaving the test a transfer that stays active until it is
  // stopped.
  queue.runUntil([this] { return model->transferActive(); });
}

void ModelRig::storeSettings(const AppSettings& settings) {
  defaults.set(AppSettings::defaultsKey, UserDefaults::Data{*settings.stored()});
}

AppSettings ModelRig::storedSettings() const {
  // value() throws when there are no settings to give, so a test fails here instead of comparing
  // against defaults.
  return AppSettings::fromStored(defaults.data(AppSettings::defaultsKey)).value();
}

}  // namespace trov::test
