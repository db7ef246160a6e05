#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Calendar.hpp"
#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "TrovApp/Views/HistoryRowModel.hpp"
#include "TrovApp/Views/SharedPorts.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Model/Tone.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

// The sidebar choice of the Activity window.
struct ActivityFilter {
  enum class Case { everything, problems, going, kind };
  Case which = Case::everything;
  ActivityEntry::Category category = ActivityEntry::Category::other;  // kind only

  static ActivityFilter everything() { return {}; }
  static ActivityFilter problems() { return {Case::problems}; }
  static ActivityFilter going() { return {Case::going}; }
  static ActivityFilter kind(ActivityEntry::Category category) { return {Case::kind, category}; }
  bool operator==(const ActivityFilter& other) const {
    return which == other.which && (which != Case::kind || category == other.category);
  }
};

// The time range of the Activity window.
enum class ActivityRange { any, today, week, month };
inline constexpr std::array<ActivityRange, 4> allActivityRanges = {
    ActivityRange::any, ActivityRange::today, ActivityRange::week, ActivityRange::month};
std::string_view rawValue(ActivityRange range);

// What the Activity window shows, worked out from the history, the Finder's
// sync summary and the window's own choices. The Qt window only draws it and
// hands clicks to ActivityWindowModel.
class ActivityWindowModel {
 public:
  static constexpr int limitStep = 300;
  static constexpr std::chrono::milliseconds tickEvery{2000};
  static constexpr std::chrono::milliseconds copiedFor{2000};

  // Everything the window reads.
  struct Inputs {
    std::vector<ActivityEntry> history{};  // newest first
    SyncSummary sync{std::vector<SyncOp>{}};
    // The files Trov itself has on their way (a drop, an ingest), while it
    // sends them: the state line counts them as the panel does.
    std::int64_t engineFiles = 0;
    bool connected = false;
    std::string clientName{};
    std::optional<double> finderSecondsLeft{};
    ActivityFilter filter{};
    ActivityRange range = ActivityRange::any;
    std::string needle{};  // as typed
    int limit = limitStep;
    bool copied = false;
    Date now{};
    Calendar calendar = Calendar::current();
  };

  struct NavRow {
    std::string title;
    ActivityFilter filter;
    int count = 0;
    std::string countText;  // empty when the count is 0
    bool selected = false;
    bool alert = false;
    bool operator==(const NavRow&) const = default;
  };
  struct GoingRow {
    std::string folderPath;
    bool sending = false;
    std::string symbol;  // "arrow.up" sending, else "clock"
    Tone symbolTone = Tone::moss;
    std::string title;
    std::string detail;
    std::optional<double> fraction{};  // the meter, when sending with bytes
    std::string timeLeft{};            // "about …", or empty
    bool operator==(const GoingRow&) const = default;
  };
  struct ProblemRow {
    SyncOp op;
    std::string name;
    std::string reason;
    std::string time;
    bool operator==(const ProblemRow&) const = default;
  };
  struct Day {
    std::string title;  // as written; the header shows it in capitals
    std::vector<HistoryRowModel> rows;
    bool operator==(const Day&) const = default;
  };
  struct Window {
    std::string name;  // the client's, or "Trov"
    std::string stateLine;
    Tone stateTone = Tone::moss;
    std::vector<NavRow> views;  // Everything, Needs a look, Going now
    std::vector<NavRow> kinds;  // under "KINDS"
    std::string needle;
    std::string rangeTitle;
    std::vector<GoingRow> going;       // empty: no "Going now" section
    std::vector<ProblemRow> problems;  // empty: no "Needs a look" section
    std::vector<Day> days;
    bool showMore = false;
    std::optional<std::string> emptyLine{};
    std::string copyTitle;
    bool operator==(const Window&) const = default;
  };

  static Window compute(const Inputs& in);

  // The rules the window is made of.
  static bool passes(const ActivityEntry& entry, const Inputs& in);
  static std::vector<ActivityEntry> shown(const Inputs& in);
  static std::string dayTitle(Date at, Date now, const Calendar& calendar);
  // Files at the top of the trov go to the client's name, or "the trov".
  static std::vector<GoingRow> goingRows(const SyncSummary& sync, std::optional<double> secondsLeft,
                                         const std::string& clientName);
  static std::string stateLine(const SyncSummary& sync, bool connected,
                               std::int64_t engineFiles = 0);
  static Tone stateTone(const SyncSummary& sync, bool connected);
  static bool showLive(const Inputs& in);
  static int count(const std::vector<ActivityEntry>& history, ActivityEntry::Category category);
  // Whether a fresh read replaces the history kept.
  static bool differs(const std::vector<ActivityEntry>& kept,
                      const std::vector<ActivityEntry>& fresh);

  static constexpr const char* keptNote =
      "Kept on this computer for 90 days. Everyone's activity is on Trov's website.";

  // ---- the live window ----------------------------------------------------
  // What the window follows and runs. The queue gives the clock and the
  // timers; `read` gives the history up to a time (the shared folder's in
  // the application).
  struct Ports {
    MainQueue& queue;
    Calendar calendar;
    Published<SyncSummary>& sync;
    Published<double>& finderRate;
    TransferEngine& engine;
    ConnectionPorts connected;
    SettingsPorts settings;
    std::function<std::optional<double>()> finderSecondsLeft;
    std::function<void()> refreshSync;
    std::function<void()> copySupportDetails;
    std::function<void(const std::vector<SyncOp>& operations)> tryAgain;
    std::function<void(const std::string& trovPath)> show;
    std::function<std::vector<ActivityEntry>(Date now)> read;
  };

  // Reads the history, follows the model and keeps the window's own
  // choices; `window` changes when anything shown changes.
  explicit ActivityWindowModel(Ports ports);
  ~ActivityWindowModel();
  ActivityWindowModel(const ActivityWindowModel&) = delete;
  ActivityWindowModel& operator=(const ActivityWindowModel&) = delete;

  Published<Window> window;

  // The window came on screen: reads the history, refreshes the Finder's
  // summary and reads again every 2 s until it goes.
  void appeared();
  void disappeared();
  void reload();

  void choose(ActivityFilter filter);
  void setRange(ActivityRange range);
  void setNeedle(std::string needle);
  void showMore();
  void copySupportDetails();
  void tryAgain(const SyncOp& op);
  // Shows a trov path in the file manager.
  void show(const std::string& trovPath);

  const Inputs& inputs() const { return in_; }

 private:
  void update();

  Ports ports_;
  Inputs in_;
  std::vector<Subscription> watching_;
  Timer tick_;
  std::deque<Timer> copiedResets_;
};

}  // namespace trov
