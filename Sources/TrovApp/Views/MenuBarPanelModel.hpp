#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "TrovApp/Mount/FinderMount.hpp"
#include "TrovApp/Permissions/Permissions.hpp"
#include "TrovApp/Views/SharedPorts.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Model/Tone.hpp"
#include "TrovCore/Model/TransferJob.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

struct ServerCheck;
class UpdaterPort;
class WindowsModel;

// What the menu-bar panel shows, worked out from the model, its engine and
// its Finder mount. The Qt panel only draws it and hands clicks to
// MenuBarPanelActions.
class MenuBarPanelModel {
 public:
  // Everything the panel reads.
  struct Inputs {
    bool connected = false;
    std::string clientName{};
    bool finderOn = false;
    SyncSummary sync{std::vector<SyncOp>{}};
    std::optional<double> finderSecondsLeft{};
    std::vector<ActivityEntry> activity{};
    std::optional<TransferJob> job{};
    TransferEngine::Overall overall{};
    std::optional<std::string> hold{};
    std::optional<std::string> saveProblem{};  // the queue is not being saved: why
    bool unreachable = false;                  // the last connection check failed
    FinderMount::State finder{};
    std::vector<Permission> panelAsks{};
    bool restartWaiting = false;
    bool updateReady = false;
    // The staged build could not be put in place: why.
    std::optional<std::string> updateStuck{};
    std::string version{};  // "Trov 1.2"
    Date now{};
  };

  enum class FinderAsk { none, showInFinder, needsPermission };
  enum class Restart { none, installedCopy, staged };

  struct PermissionRow {
    Permission permission;
    std::string symbol, title, detail;
    bool operator==(const PermissionRow&) const = default;
  };
  struct IngestHeader {
    std::string title;    // drive → folder
    std::string percent;  // of the job
    std::string checked;  // "n of m checked"
    bool operator==(const IngestHeader&) const = default;
  };
  struct FinderRow {
    std::string name;
    std::string timeLeft;  // "about …", or empty
    bool operator==(const FinderRow&) const = default;
  };
  struct EngineRow {
    std::string line;
    bool paused = false;
    const char* button() const { return paused ? "Resume" : "Pause"; }
    bool operator==(const EngineRow&) const = default;
  };
  struct Decision {
    Uuid item;
    std::string name;
    bool operator==(const Decision&) const = default;
  };
  struct Sending {
    std::optional<IngestHeader> ingest{};
    double fraction = 0;
    std::optional<FinderRow> finder{};
    std::optional<EngineRow> engine{};
    std::vector<Decision> decisions{};    // at most 3
    std::optional<std::string> failed{};  // "2 files failed"
    bool operator==(const Sending&) const = default;
  };
  struct ProblemRow {
    SyncOp operation;
    std::string symbol, name, reason;
    bool operator==(const ProblemRow&) const = default;
  };
  // A problem of Trov's own, not of one change: nothing to try again or
  // show.
  struct NoteRow {
    std::string symbol, name, reason;
    bool operator==(const NoteRow&) const = default;
  };
  struct WaitingRow {
    std::string text, reason;
    bool operator==(const WaitingRow&) const = default;
  };
  struct ActivityRow {
    std::string id, symbol;
    Tone tone = Tone::soft;
    std::string text, detail;
    bool operator==(const ActivityRow&) const = default;
  };

  struct Panel {
    std::string title;
    std::string stateLine;
    Tone stateTone = Tone::soft;
    FinderAsk finderAsk = FinderAsk::none;
    std::vector<PermissionRow> permissionAsks{};
    Restart restart = Restart::none;
    std::optional<Sending> sending{};
    std::optional<NoteRow> queueProblem{};      // first under "Needs a look"
    std::optional<NoteRow> updateProblem{};     // then this
    std::vector<ProblemRow> problems{};         // at most 3
    std::optional<std::string> moreProblems{};  // "and k more"
    std::vector<WaitingRow> waiting{};          // at most 3
    std::vector<ActivityRow> activity{};        // at most 5; empty shows the hint
    bool finderOpenable = false;
    std::string version{};
    bool operator==(const Panel&) const = default;
  };

  // The rules, as pure functions of the inputs.
  static bool engineSending(const Inputs& in);
  static std::string stateLine(const Inputs& in);
  static Tone stateTone(const Inputs& in);
  static double combinedFraction(const Inputs& in);
  static std::string sendingLine(const TransferEngine::Overall& overall, bool paused);
  static std::vector<Decision> decisions(const std::optional<TransferJob>& job);
  static std::string icon(const std::string& kind);
  static Panel compute(const Inputs& in);

  static constexpr const char* emptyActivity = "Changes you make in the file manager show here.";
  static constexpr const char* switchOnNote =
      "Switch Trov on, and the trov appears in the file manager\u2019s sidebar.";

  // Everything the panel follows; the queue gives the clock.
  struct Ports {
    MainQueue& queue;
    Published<SyncSummary>& sync;
    Published<std::vector<ActivityEntry>>& activity;
    Published<bool>& restartWaiting;
    Published<std::optional<ServerCheck>>& serverCheck;
    ConnectionPorts connected;
    SettingsPorts settings;
    Permissions& permissions;
    FinderMount& finder;
    TransferEngine& engine;
    UpdaterPort& updater;
    std::function<std::optional<double>()> finderSecondsLeft;
  };

  // Follows everything the panel reads; `panel` changes only when what is
  // shown does.
  explicit MenuBarPanelModel(Ports ports);
  MenuBarPanelModel(const MenuBarPanelModel&) = delete;
  MenuBarPanelModel& operator=(const MenuBarPanelModel&) = delete;

  Inputs inputs() const;
  Published<Panel> panel;
  // Recomputes (the relative times of the activity move on with the clock).
  void update();

 private:
  Ports ports_;
  std::vector<Subscription> watching_;
};

// What the panel's buttons do. Those that take the person elsewhere close
// the panel first.
class MenuBarPanelActions {
 public:
  // What the buttons reach. `lifeline` tells a late answer whether the
  // application is still there.
  struct Ports {
    WindowsModel& windows;
    Published<SyncSummary>& sync;
    Permissions& permissions;
    FinderMount& finder;
    TransferEngine& engine;
    UpdaterPort& updater;
    std::function<void()> refreshActivity;
    std::function<void()> refreshSync;
    std::function<void(bool on)> setFinderSwitch;
    std::function<void(const std::string& reason)> restartIntoInstalled;
    std::function<void(const Uuid& item, bool replace)> decide;
    std::function<void(const std::vector<SyncOp>& operations)> tryAgain;
    std::function<void()> quit;
    std::function<AliveCheck()> lifeline;
  };

  explicit MenuBarPanelActions(Ports ports) : ports_(std::move(ports)) {}

  // Each time the panel opens, and at each tick while it is open.
  void opened();
  void tick();

  void showInTheFinder();
  void openExtensionSettings();
  void openPermissionSettings(Permission permission);
  void restart(MenuBarPanelModel::Restart which);
  void pauseOrResume();
  void decide(const Uuid& item, bool replace);
  void retryFailed();
  void tryAgain(const SyncOp& operation);
  void tryAllAgain();
  void showInFinder(const SyncOp& operation);
  void seeAll();
  void openInFinder();
  void openSettings();
  void quit();

 private:
  Ports ports_;
};

}  // namespace trov
