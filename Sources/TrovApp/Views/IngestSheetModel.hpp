#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/TaskGroup.hpp"
#include "TrovApp/Drives/Ingest.hpp"
#include "TrovApp/Views/FolderBrowserModel.hpp"
#include "TrovApp/Views/SharedPorts.hpp"
#include "TrovCore/Model/Tone.hpp"
#include "TrovCore/Nodes/LANNode.hpp"
#include "TrovCore/Service/WhoAmI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

class TrovAPI;

// The three-step sheet that puts a plugged-in drive into the trov: what to
// take, where it goes, and a last check before the start.
class IngestSheetModel {
 public:
  enum class Step { what, place, check };

  // One top-level entry of the drive; sizes absent until measured.
  struct Top {
    std::string name;
    std::filesystem::path url;
    bool isDir = false;
    std::optional<std::int64_t> files{};
    std::optional<std::int64_t> bytes{};
    bool operator==(const Top&) const = default;
  };
  struct Measured {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    bool operator==(const Measured&) const = default;
  };

  // The sheet's own state.
  struct State {
    Step step = Step::what;
    std::vector<Top> tops{};
    std::set<std::string> picked{};
    Crumbs crumbs{};
    bool emailMe = true;
    bool keepAwake = true;
    bool starting = false;
    std::optional<std::string> error{};
    std::optional<WhoAmI> who{};
  };
  // What it reads of the model.
  struct Inputs {
    IngestDraft draft;
    State state{};
    std::string clientName{};
    std::optional<std::map<std::string, std::string>> ingestPlaces{};
    bool limitOn = false;
    double limitMBps = 0;
    bool officeNodes = false;  // an office-network node is near
    bool ingestBusy = false;
    bool connected = false;
  };

  struct TickRow {
    std::string name;
    std::string size;  // "…" until measured
    bool on = false;
    bool folder = false;
    bool operator==(const TickRow&) const = default;
  };
  struct Fact {
    std::string label;
    std::string value;
    std::optional<bool> good{};  // the room: true fits, false too big
    bool operator==(const Fact&) const = default;
  };
  struct Sheet {
    Step step = Step::what;
    std::string title, subtitle;
    // step What
    std::string driveName, driveLine;
    TickRow everything;
    std::vector<TickRow> rows;
    // step Where
    std::optional<std::string> lastTime{};  // the remembered place, while another is chosen
    std::string destination;                // where it goes, for the line under the browser
    // step Check
    std::vector<Fact> facts;
    bool keepAwake = true, emailMe = true;
    bool busyNote = false;
    // footer
    std::optional<std::string> error{};
    std::string back, forward;
    bool canGoOn = false;
    bool operator==(const Sheet&) const = default;
  };

  static Sheet compute(const Inputs& in);

  // The drive's top level without hidden entries, in the file manager's
  // order; unreadable: none.
  static std::vector<Top> list(const std::filesystem::path& volume);
  // Regular files under a path and their bytes; hidden entries and links
  // count nothing. Stops early, with what it has, when asked to.
  static Measured measure(const std::filesystem::path& url, std::stop_token stop = {});

  static std::int64_t pickedFiles(const State& s);
  static std::int64_t pickedBytes(const State& s);
  static std::optional<std::int64_t> totalBytes(const State& s,
                                                const std::vector<std::string>& names);
  static std::string driveLine(const State& s);
  // Every picked entry has been measured.
  static bool measured(const State& s);
  static bool canGoOn(const Inputs& in);
  static std::optional<std::string> lastPlace(const Inputs& in);
  static std::string pretty(const std::string& path, const std::string& clientName);
  static std::optional<bool> fits(const Inputs& in);
  static std::string roomLine(const Inputs& in);
  static std::string howLong(const Inputs& in);

  // ---- the live sheet --------------------------------------------------------
  // What "Start ingest" hands over.
  struct Start {
    std::vector<std::filesystem::path> picks;
    std::vector<std::string> leftOut;
    std::string destination;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    bool emailMe = false;
    bool keepAwake = false;
  };
  // What the sheet follows and starts. `start` answers on the main queue
  // with the error, or null once the files are added.
  struct Ports {
    MainQueue& queue;
    SettingsPorts settings;
    ConnectionPorts connected;
    Published<std::vector<LANNode>>& lanNodes;
    TransferEngine& engine;
    Published<std::optional<IngestDraft>>& pendingIngest;
    std::function<bool()> ingestBusy;
    std::function<std::shared_ptr<TrovAPI>()> api;
    std::function<void(const IngestDraft& draft, const Start& start,
                       std::function<void(std::exception_ptr error)> done)>
        start;
    FolderBrowserModel::Ports browser;
  };

  IngestSheetModel(Ports ports, IngestDraft draft);
  ~IngestSheetModel();
  IngestSheetModel(const IngestSheetModel&) = delete;
  IngestSheetModel& operator=(const IngestSheetModel&) = delete;

  Published<Sheet> sheet;
  FolderBrowserModel& browser() { return *browser_; }
  const State& state() const { return in_.state; }

  // Lists the drive, asks who is signed in, then measures the entries one by
  // one; run once when the sheet comes on screen.
  void load();
  void toggle(const std::string& name);
  void toggleEverything();
  // The back button and Escape: Cancel on What, Back after.
  void back();
  // The forward button and Return, when it is enabled.
  void next();
  // "Use that": back to the remembered place.
  void useLastPlace();
  void setKeepAwake(bool on);
  void setEmailMe(bool on);

 private:
  void update();
  void measureFrom(std::size_t index, std::vector<Top> order);
  void start();

  Ports ports_;
  Inputs in_;
  std::unique_ptr<FolderBrowserModel> browser_;
  std::vector<Subscription> watching_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Last, so that its work is stopped and waited for before the rest goes.
  TaskGroup workers_;
};

}  // namespace trov
