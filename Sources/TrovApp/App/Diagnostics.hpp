#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/UserDefaults.hpp"
#include "TrovApp/App/AppModelRef.hpp"
#include "TrovCore/Model/DiagnosticsReport.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

// Sends the logs and a snapshot of the application's state to the service
// on a schedule. Main queue only; every entry does nothing once the model
// is gone. The logs are read and the report sent on a worker of its own.
class Diagnostics {
 public:
  static constexpr std::string_view cursorsKey = "diagnosticsCursors";
  static constexpr std::string_view lastKey = "diagnosticsLastSent";
  // The most of each log one report carries.
  static constexpr std::uint64_t logCap = 1'500'000;
  static constexpr std::size_t mostProblemReasons = 500;
  // Written by the system's updater, when it runs at all.
  static constexpr std::string_view updaterLog = "/var/log/TrovUpdater.log";

  Diagnostics(MainQueue& queue, UserDefaults& defaults);

  // Set by the model's start-up before start().
  void setModel(AppModelRef model);
  // Arms the schedule: every 15 min (3 h gap), once after 90 s (30 min
  // gap), on every wake (1 h gap), and the stuck-changes watch every 20 s.
  void start();
  // Starts a send when one is allowed and the last good send is at least
  // `minimumGap` seconds old; returns at once.
  void sendIfDue(double minimumGap);
  // The stuck-changes watch.
  void sendIfProblemsChanged();
  // The last good send; the distant past when there is none.
  Date lastSent() const;
  bool sending() const { return sending_; }
  // Gathers the logs and the snapshot and sends them; never fails. `done`
  // runs on the main queue once the send has ended, unless the model went.
  void send(AppModel& model, std::function<void()> done);
  // (log name, file) pairs to read, in order.
  std::vector<std::pair<std::string, std::filesystem::path>> sources() const;
  // Reads only; the model hands its parts out without const.
  DiagnosticsReport::Snapshot snapshot(AppModel& model) const;

  // Files of the queue not yet settled, never below 0.
  static std::int64_t queuedFiles(const TransferEngine::Overall& overall);
  // `text` with every copy of the device token masked, so that a log line
  // that ever held it sends nothing that signs in.
  static std::string withoutToken(std::string text, const std::optional<std::string>& token);

  // Where the updater's log is read from; tests point it elsewhere.
  std::filesystem::path updaterLogPath{updaterLog};

 private:
  MainQueue& queue_;
  UserDefaults& defaults_;
  AppModelRef model_;
  Timer timer_;  // every 900 s
  bool sending_ = false;
  std::optional<std::int64_t> problemsLastReported_;
  Timer watchTimer_;  // every 20 s
  Timer firstCheck_;  // 90 s after start
  Subscription wakeWatch_;
  TaskGroup workers_;  // last: joined before the rest goes
};

}  // namespace trov
