#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/CodeSignature.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/ZipArchive.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"
#include "TrovCore/Update/TrovVersion.hpp"
#include "TrovCore/Update/UpdateEligibility.hpp"
#include "TrovCore/Update/UpdateFeed.hpp"
#include "TrovCore/Update/UpdateFetch.hpp"
#include "TrovCore/Update/UpdateSwap.hpp"

namespace trov {

// The application's update controller: checks the feed 120 s after start
// (at once with --update-now) and every 6 hours, downloads and stages a
// newer build when this copy may update itself, shows what it is doing in
// `state`, writes "Updates: " lines to the transfer log, and hands a staged
// build to the swap script as the application quits. Lives on the main
// queue; the feed, the staging and the check of a staged build run on
// worker threads and post their results back.
class Updater {
 public:
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct UpToDate {
    Date checkedAt;
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Available {
    UpdateFeed feed;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Fetching {
    double fraction = 0;
    friend bool operator==(const Fetching&, const Fetching&) = default;
  };
  struct Ready {
    TrovVersion version;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Problem {
    std::string why;
    // The staged build could not be put in place at the last quit, and
    // nothing has changed since: no restart is offered, and the panel says
    // so.
    bool swapStuck = false;
    friend bool operator==(const Problem&, const Problem&) = default;
  };
  using State = std::variant<Idle, Checking, UpToDate, Available, Fetching, Ready, Problem>;

  // The text of the update button and menu entry.
  static std::string label(const State& state);
  // The case name, with its value in brackets for a case that has one, as
  // the diagnostics report names the state: "fetching(0.5)", "ready(3.2)".
  static std::string text(const State& state);

  // What the updater works with and through. The queue, session and log
  // outlive the updater.
  struct Environment {
    MainQueue* queue = nullptr;
    HttpSession* session = nullptr;
    TransferLog* log = nullptr;
    std::string feedURL;
    std::string runningVersion;    // the running build's short version; "0" unless it reads
    std::filesystem::path bundle;  // the running bundle
    std::filesystem::path folder;  // the update folder
    UpdateRole role = UpdateRole::stepsAside("no role given");
    CodeSignature::Keyring keyring;
    bool updateNow = false;  // --update-now was given
    // Read afresh at each use: the person's automatic-update setting.
    std::function<bool()> autoAllowed;
    // The application's normal quit path (which ends in swapOnTheWayOut).
    std::function<void()> terminate;
    // Opens the download page in the person's browser.
    std::function<void(const std::string& url)> openURL;
    // Starts a program that outlives this one; throws when it cannot.
    std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)>
        spawn;
    pid_t pid = 0;
    UpdateSwap::Tools tools{};
    ZipArchive::Limits limits{};
    UpdateFetch::NetworkLimits network{};
  };

  // The environment of the running program: its bundle and role, the update
  // folder under Application Support, the built-in keyring, the real spawn,
  // and "--update-now" looked for among `arguments`. The install folders of
  // the role's rule are /opt and ~/.local/opt.
  static Environment standardEnvironment(MainQueue& queue, HttpSession& session, TransferLog& log,
                                         std::string runningVersion,
                                         const std::vector<std::string>& arguments);

  // Touches nothing on disk.
  explicit Updater(Environment environment);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Once: logs the role, tidies up or clears away what stagings cut short
  // left and adopts a staged build, arms the first check and the 6-hourly
  // timer.
  void start();
  // Checks the feed unless this copy stays out of updating or a build is
  // being fetched or is ready. Returns at once.
  void check(bool askedByPerson);
  // The update button.
  void pressed();
  // At quit: starts the swap script when a newer verified build is staged,
  // the quit was not the system's, and the person asked for the restart or
  // allows automatic updates. A staged build not newer than the copy now
  // installed on disk (one installed underneath) is thrown away instead.
  // A build whose swap could not finish last time is not tried again until
  // something has changed: a new build is staged, or what stopped the swap
  // has gone (looked at again at each start and check).
  void swapOnTheWayOut(bool systemAsked);

  const Published<State>& state() const { return state_; }
  // Views observe the state through this one.
  Published<State>& state() { return state_; }
  const UpdateRole& role() const { return env_.role; }
  const TrovVersion& installed() const { return installed_; }
  const UpdateFetch& fetcher() const { return fetcher_; }

 private:
  void adoptStaged();
  // Whether what stopped a swap still stands: what an earlier swap left
  // beside the bundle will not go, or there is no room for the copy. Any
  // other cause stands until a new build is staged. On a worker.
  static bool stillStuck(const UpdateSwap::Failure& failure, const std::filesystem::path& bundle,
                         const std::filesystem::path& staged);
  void forgetFailure();
  void fetch(const UpdateFeed& feed);
  void checked(const std::optional<UpdateFeed>& feed, std::exception_ptr error, bool askedByPerson);
  void discard(const std::string& text);
  void tidyUp();
  bool autoAllowed() const;
  void write(const std::string& line) const;
  static std::string describe(std::exception_ptr error);

  // Runs `apply` on the main queue while this updater still exists. Workers
  // pass the `alive` they were given, never reading alive_ themselves.
  template <class F>
  void post(std::weak_ptr<int> alive, F apply) {
    env_.queue->post([alive = std::move(alive), apply = std::move(apply)] {
      if (alive.lock()) apply();
    });
  }

  Environment env_;
  TrovVersion installed_;
  UpdateFetch fetcher_;
  Published<State> state_{State{Idle{}}};
  bool restartAsked_ = false;
  // The failed swap that keeps the staged build from being offered.
  std::optional<UpdateSwap::Failure> stuck_;
  std::optional<std::stop_source> work_;  // the download-and-stage task last started
  Timer firstCheck_;
  Timer timer_;
  TaskGroup workers_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace trov
