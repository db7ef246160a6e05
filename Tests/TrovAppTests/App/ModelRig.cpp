#include "ModelRig.hpp"

#include <cstdlib>
#include <sstream>

#include "Platform/Files.hpp"
#include "Platform/MainBundle.hpp"

namespace trov::test {

ScopedVariable::ScopedVariable(const char* name, const std::optional<std::string>& value)
    : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedVariable::~ScopedVariable() {
  if (saved_)
    setenv(name_.c_str(), saved_->c_str(), 1);
  else
    unsetenv(name_.c_str());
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
}

ModelRig::~ModelRig() {
  if (model) {
    queue.post([this] { model.reset(); });
    queue.runUntilIdle();
  }
  BundleFacts{}.install();
}

AppEnv ModelRig::env() {
  return AppEnv{
      .queue = queue,
      .sleeper = clock,
      .defaults = defaults,
      .secrets = secrets,
      .folders = Folders::under(home.path()),
      .process = process,
      .bundle = bundle,
      .makeClient = [this](const std::string& url, HTTPTrovAPI::TokenProvider,
                           std::shared_ptr<LANRouter>,
                           const std::string&) -> std::shared_ptr<TrovAPI> {
        clientURLs.push_back(url);
        return api;
      },
      .makeNetworkMonitor = network.factory(),
      .makeFinderMount =
          [this](TransferLog&) {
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
  };
}

AppModel& ModelRig::start() {
  bundle.install();
  queue.post([this] { model = std::make_unique<AppModel>(env()); });
  queue.runUntilIdle();
  return *model;
}

void ModelRig::waitForCheck() {
  queue.runUntil([this] { return !model->checkingServer.get(); });
}

std::vector<std::string> ModelRig::logLines() const {
  std::vector<std::string> lines;
  const auto text = readFile(TransferLog::defaultURL(Folders::under(home.path())));
  if (!text) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto gap = line.find("  ");
    lines.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
  }
  return lines;
}

void ModelRig::storeSettings(const AppSettings& settings) {
  defaults.set(AppSettings::defaultsKey, UserDefaults::Data{*settings.stored()});
}

AppSettings ModelRig::storedSettings() const {
  return AppSettings::fromStored(defaults.data(AppSettings::defaultsKey)).value();
}

}  // namespace trov::test
