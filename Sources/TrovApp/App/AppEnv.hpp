#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Calendar.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Files.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/NetworkMonitor.hpp"
#include "Platform/SecretStore.hpp"
#include "Platform/SleepInhibitor.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Volumes.hpp"
#include "Platform/Workspace.hpp"
#include "TrovApp/App/AppEvents.hpp"
#include "TrovApp/App/Clipboard.hpp"
#include "TrovApp/App/FileChooser.hpp"
#include "TrovApp/App/NodeBrowserPort.hpp"
#include "TrovApp/App/Notifier.hpp"
#include "TrovApp/App/QuitPorts.hpp"
#include "TrovApp/App/UpdaterPort.hpp"
#include "TrovApp/App/WindowOpener.hpp"
#include "TrovApp/Drives/DriveActions.hpp"
#include "TrovApp/Mount/FinderMount.hpp"
#include "TrovApp/Permissions/Permissions.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

// What the process was started with, and about the computer it runs on.
struct ProcessFacts {
  std::vector<std::string> arguments;  // position 0 is the program's own path
  // Where the process was started; relative paths on the command line are
  // relative to it. Empty when it cannot be read.
  std::filesystem::path workingFolder;
  std::map<std::string, std::string> environment;
  std::int32_t pid = 0;
  std::uint32_t euid = 0;
  // /etc/os-release's PRETTY_NAME, else the kernel's name and release.
  std::string osVersion;
  // The computer's name, asked afresh on each call; none when it has none.
  std::function<std::optional<std::string>()> hostName = [] {
    return std::optional<std::string>{};
  };

  std::optional<std::string> environmentValue(std::string_view name) const;

  static ProcessFacts current(int argc, const char* const* argv);
  static std::string osVersionFrom(const std::filesystem::path& osRelease);
  static std::optional<std::string> currentHostName();
};

// What the running program says about itself, as a bundle's Info.plist does.
struct BundleFacts {
  static constexpr std::string_view shippingGroup = "group.example.trov";

  std::optional<std::string> identifier;    // none: an unbundled build
  std::optional<std::string> group;         // TROVAppGroup
  std::optional<std::string> shortVersion;  // CFBundleShortVersionString
  std::optional<std::string> build;         // CFBundleVersion
  std::optional<std::string> copyright;     // NSHumanReadableCopyright
  // The install folder laid out as a bundle, when the program runs from one.
  std::optional<std::filesystem::path> bundle;

  // When the program lies at <X>/Contents/MacOS/<name> and
  // <X>/Contents/Info.plist reads, <X> is the bundle and the identifier
  // (none when it names none), versions and copyright come from it, and the
  // group too when it names one. Otherwise the shipping identifier and
  // group, and both versions are `buildVersion`.
  static BundleFacts shipping(const std::filesystem::path& executable,
                              const std::string& buildVersion);
  // Makes the process answer with these facts wherever it asks its bundle
  // (identifier, group, versions), as main() does once at start.
  void install() const;
};

// Makes a service client; the model makes its own ("app") and extra ones
// for sign-in and sign-out checks.
using ServiceClientFactory = std::function<std::shared_ptr<TrovAPI>(
    const std::string& baseURL, HTTPTrovAPI::TokenProvider token, std::shared_ptr<LANRouter> lan,
    const std::string& via)>;
ServiceClientFactory httpServiceClients(HTTPTrovAPI::Options options = {});

// Everything the application model takes from its surroundings. The
// programs pass the real pieces; tests pass the manual queue, a virtual
// clock and fakes.
struct AppEnv {
  MainQueue& queue;  // the main actor; its clock is the model's clock
  Sleeper& sleeper;  // waits on worker threads
  UserDefaults& defaults;
  SecretStore& secrets;  // the keychain
  Folders folders;
  ProcessFacts process;
  BundleFacts bundle;
  ServiceClientFactory makeClient;

  // The engine's surroundings; empty functions take the system's.
  std::function<std::unique_ptr<NetworkMonitor>()> makeNetworkMonitor = makeNetlinkMonitor;
  std::function<std::optional<std::string>(const std::filesystem::path&)> volumeUUIDOf = {};
  std::function<std::optional<VolumeCapacity>(const std::filesystem::path&)> volumeCapacityOf = {};
  Calendar calendar = Calendar::current();

  // The parts the model owns, each made once at start.
  std::function<std::unique_ptr<FinderMount>(TransferLog& log)> makeFinderMount;
  std::function<std::unique_ptr<UpdaterPort>(TransferLog& log)> makeUpdater;
  std::function<std::unique_ptr<NodeBrowserPort>(std::shared_ptr<LANRouter> router)>
      makeNodeBrowser;
  std::function<std::unique_ptr<Permissions>()> makePermissions;

  Notifier& notifier;
  Clipboard& clipboard;
  Workspace& workspace;
  WindowOpener& windows;
  AppEvents& events;
  QuitPorts quitting = QuitPorts::system();
  // "Add Files or Folders…"; none offers nothing.
  FileChooser* fileChooser = nullptr;

  // Keeps the computer awake during a drive ingest.
  std::shared_ptr<SleepInhibitor> inhibitor = std::make_shared<LogindInhibitor>();
  // Asks for the drive to ingest; empty: there is no chooser.
  FolderChooser chooseFolder = {};
  // Blocking; run on the model's workers.
  std::function<void(const std::filesystem::path&)> ejectDrive = trov::ejectDrive;

  const Clock& clock() const { return queue.clock(); }
};

}  // namespace trov
