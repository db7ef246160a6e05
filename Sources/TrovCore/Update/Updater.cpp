/*
 * Takes an update from the first look at the feed to the swap at quit. A check runs on a worker
 * and posts to checked(), which may start fetch(); a good staging ends in Ready, and
 * swapOnTheWayOut() then starts the script. Workers get copies of what they need and touch the
 * updater only through post(), so state_, stuck_ and restartAsked_ change on the main queue alone.
 * A failed swap is remembered twice, in stuck_ and in the note in the update folder, and
 * forgetFailure() clears both. A staged build found on disk is checked again by adoptStaged()
 * before it is offered.
 */
#include "TrovCore/Update/Updater.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Platform/MainBundle.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/Volumes.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovCore/Update/Updates.hpp"

namespace trov {

namespace {

constexpr auto kFirstCheck = std::chrono::seconds(120);
constexpr auto kEvery = std::chrono::seconds(21'600);
// Beyond the copy itself: the log's lines and the swap's notes.
constexpr std::int64_t kRoomToSpare = 1'048'576;

// Joins several lambdas into one overloaded callable, so std::visit picks the one for the
// alternative held. An alternative added to State without its lambda here fails to compile.
template <class... F>
struct Cases : F... {
  using F::operator()...;
};
template <class... F>
Cases(F...) -> Cases<F...>;  // for compilers without aggregate deduction (clang 14)

std::string requirementText() {
  return UpdateVerify::requirement(Updates::team, AppIdentity::shippingBundleID);
}

std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since paths built on it would be relative to the working
  // folder.
  return home && *home ? std::filesystem::path(home) : std::filesystem::path("/root");
}

// The bundle that holds the running program: three folders up from
// <bundle>/Contents/MacOS/<program>, else the program's own folder.
std::filesystem::path runningBundle() {
  std::error_code ec;
  // The kernel's link names the program actually running, however it was started. When it cannot
  // be read, the bundle path is empty.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto macOS = program.parent_path();
  const auto contents = macOS.parent_path();
  // Example: /opt/Trov.app/Contents/MacOS/Trov gives /opt/Trov.app, while /work/build/Trov, which
  // lies in no bundle, gives /work/build.
  if (macOS.filename() == "MacOS" && contents.filename() == "Contents") {
    return contents.parent_path();
  }
  return macOS;
}

}  // namespace

std::string Updater::label(const State& state) {
  return std::visit(
      Cases{
          [](const UpToDate&) -> std::string { return "Up to date"; },
          [](const Available& a) -> std::string {
            return "Update to " + a.feed.version.description();
          },
          [](const Fetching& f) -> std::string {
            // Cut off, not rounded: 0.996 reads 99%, so 100% does not show before the fraction
            // reaches 1.
            return "Downloading " +
                   std::to_string(static_cast<long long>(std::trunc(f.fraction * 100))) + "%";
          },
          [](const Ready&) -> std::string { return "Restart to finish"; },
          [](const Problem&) -> std::string { return "Check for updates"; },
          [](const Idle&) -> std::string { return "Check for updates"; },
          [](const Checking&) -> std::string { return "Checking"; },
      },
      state);
}

std::string Updater::text(const State& state) {
  return std::visit(
      Cases{
          [](const UpToDate& u) -> std::string {
            return "upToDate(" + json::formatIso8601(u.checkedAt) + ")";
          },
          [](const Available& a) -> std::string {
            return "available(" + a.feed.version.description() + ")";
          },
          [](const Fetching& f) -> std::string {
            char number[32];
            // %g drops trailing zeros, so 0.5 prints as "0.5" and 0 as "0"; with six significant
            // digits the result fits the buffer easily.
            std::snprintf(number, sizeof number, "%g", f.fraction);
            return "fetching(" + std::string(number) + ")";
          },
          [](const Ready& r) -> std::string { return "ready(" + r.version.description() + ")"; },
          [](const Problem& p) -> std::string { return "problem(" + p.why + ")"; },
          [](const Idle&) -> std::string { return "idle"; },
          [](const Checking&) -> std::string { return "checking"; },
      },
      state);
}

Updater::Environment Updater::standardEnvironment(MainQueue& queue, HttpSession& session,
                                                  TransferLog& log, std::string runningVersion,
                                                  const std::vector<std::string>& arguments) {
  const std::filesystem::path bundle = runningBundle();
  const std::filesystem::path home = homeFolder();
  const UpdateEligibility::Place place{
      .bundlePath = bundle,
      .bundleID = MainBundle::identifier(),
      .systemApps = "/opt",
      .userApps = home / ".local" / "opt",
  };
  // autoAllowed, terminate and openURL stay empty here and are the caller's to fill in. Until then
  // automatic updates count as allowed, and the other two are skipped where they would be called.
  Environment env;
  env.queue = &queue;
  env.session = &session;
  env.log = &log;
  env.feedURL = Updates::feedURL();
  env.runningVersion = std::move(runningVersion);
  env.bundle = bundle;
  env.folder = Folders::fromEnvironment().applicationSupport(AppIdentity::folderName()) / "Update";
  env.role = UpdateEligibility::decide(UpdateEligibility::current(place));
  env.keyring = Updates::keyring();
  for (const auto& argument : arguments)
    env.updateNow = env.updateNow || argument == "--update-now";
  env.spawn = [](const std::filesystem::path& program, const std::vector<std::string>& args) {
    spawnDetached(program, args);
  };
  env.pid = ::getpid();
  return env;
}

Updater::Updater(Environment environment)
    : env_(std::move(environment)),
      installed_(TrovVersion::parse(env_.runningVersion).value_or(*TrovVersion::parse("0"))),
      fetcher_(env_.folder, *env_.session, env_.keyring, env_.limits, env_.network) {}

Updater::~Updater() {
  // First, so that results already waiting on the main queue find the weak pointer expired and do
  // nothing. Workers still post through `this`, which is why they are stopped before the members
  // go.
  alive_.reset();
  workers_.stopAll();  // every blocking call below them ends on its stop token
}

void Updater::write(const std::string& line) const {
  env_.log->write("Updates: " + line);
}

bool Updater::autoAllowed() const {
  return !env_.autoAllowed || env_.autoAllowed();
}

std::string Updater::describe(std::exception_ptr error) {
  try {
    // Rethrown so that the catch clauses can choose the wording by type; `error` must not be null.
    // The specific types come before std::exception, which would otherwise take any of them
    // derived from it.
    std::rethrow_exception(error);
  } catch (const UpdateFetch::Problem& p) {
    return p.text();
  } catch (const UpdateFeed::Problem& p) {
    return "the version file is not right (" + p.text() + ")";
  } catch (const UpdateVerify::Problem& p) {
    return p.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "something went wrong";
  }
}

void Updater::start() {
  const UpdateRole& role = env_.role;
  if (role.kind() == UpdateRole::Kind::stepsAside) {
    write(role.why() + ", so Trov leaves updating alone");
    tidyUp();
    // Leaves before either timer is armed, so a copy that steps aside schedules no checks.
    return;
  }
  if (role.kind() == UpdateRole::Kind::tellsOnly) {
    write(role.why() + ", so Trov will say when there is a new one but not install it");
    // A build staged by an earlier run could never be swapped in under this
    // role, and "Restart to finish" must not promise what will not happen.
    tidyUp();
  } else {
    // No staging runs yet: any working folder is one a staging cut short
    // (Trov was killed) left behind.
    fetcher_.clearLeftovers();
    adoptStaged();
  }
  if (env_.updateNow) {
    // Posted, not called, so the check begins from the main queue after start() has returned. The
    // repeating timer below is armed in this case as well.
    post(alive_, [this] { check(true); });
  } else {
    firstCheck_ =
        env_.queue->schedule(toDuration(kFirstCheck), [alive = std::weak_ptr<int>(alive_), this] {
          if (alive.lock()) check(false);
        });
  }
  timer_ =
      env_.queue->scheduleRepeating(toDuration(kEvery), [alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock()) check(false);
      });
}

void Updater::check(bool askedByPerson) {
  if (!env_.role.checks()) return;
  // A timer must not replace a download under way, nor a build waiting for the quit, with
  // Checking.
  if (std::holds_alternative<Fetching>(*state_) || std::holds_alternative<Ready>(*state_)) return;
  state_.set(Checking{});
  // The fetcher and the address are copied into the task, so the worker does not read members that
  // the main queue may be using.
  workers_.start([this, alive = std::weak_ptr<int>(alive_), fetcher = fetcher_, url = env_.feedURL,
                  askedByPerson](std::stop_token stop) {
    std::optional<UpdateFeed> feed;
    std::exception_ptr error;
    try {
      feed = fetcher.feed(url, stop);
    } catch (const Cancelled&) {
      return;  // only the updater's end stops a check
    } catch (...) {
      // Kept as an exception and put into words by checked() on the main queue.
      error = std::current_exception();
    }
    post(alive, [this, feed, error, askedByPerson] { checked(feed, error, askedByPerson); });
  });
}

void Updater::checked(const std::optional<UpdateFeed>& feed, std::exception_ptr error,
                      bool askedByPerson) {
  if (stuck_) {
    // A staged build whose swap could not finish: a build newer than it, or
    // one the person asks for, is fetched afresh; otherwise what stopped the
    // swap is looked at again.
    bool fetches = false;
    if (error) {
      write("could not check (" + describe(error) + ")");
    } else {
      // With no error the feed is set, so it may be dereferenced. A refused feed or an up-to-date
      // answer leaves `fetches` false.
      const UpdateOutcome outcome = Updates::consider(*feed, installed_, TrovVersion::runningOS());
      if (const auto* newer = std::get_if<UpdateOutcome::Newer>(&outcome.value)) {
        const auto stuckVersion = TrovVersion::parse(stuck_->version);
        // Example: with 3.2 stuck, a published 3.3 is fetched, but a published 3.2 only when the
        // person asked. A stuck version that does not parse counts as older than whatever is
        // published.
        fetches = askedByPerson || !stuckVersion || *stuckVersion < newer->feed.version;
      }
    }
    if (!fetches) {
      // Looks at the staged build again, which also retries clearing what blocked the swap; the
      // feed's answer goes no further.
      adoptStaged();
      return;
    }
  }
  if (error) {
    const std::string why = describe(error);
    state_.set(Problem{why});
    write("could not check (" + why + ")");
    return;
  }
  const UpdateOutcome outcome = Updates::consider(*feed, installed_, TrovVersion::runningOS());
  std::visit(Cases{
                 [&](const UpdateOutcome::Newer& newer) {
                   write("Trov " + newer.feed.version.description() + " is published (this is " +
                         installed_.description() + ")");
                   state_.set(Available{newer.feed});
                   // Where this copy may swap and automatic updates are allowed, Available passes
                   // straight on to Fetching; otherwise it stays until the button is pressed.
                   if (env_.role.swaps() && autoAllowed()) fetch(newer.feed);
                 },
                 [&](const UpdateOutcome::Refused& refused) {
                   state_.set(Problem{refused.why});
                   write(refused.why);
                 },
                 [&](const UpdateOutcome::UpToDate&) {
                   state_.set(UpToDate{env_.queue->clock().now()});
                   // Checks made by the timers stay out of the log when there is nothing new.
                   if (askedByPerson) write(installed_.description() + " is the newest there is");
                 },
             },
             outcome.value);
}

void Updater::fetch(const UpdateFeed& feed) {
  // One staging counts at a time: the earlier one is told to stop, and its result is dropped when
  // it arrives.
  if (work_) work_->request_stop();
  state_.set(Fetching{0});
  std::stop_source stop;
  // Copies of a stop_source share one stop state, so a request through work_ reaches the task
  // started with `stop`.
  work_ = stop;
  workers_.start(
      [this, alive = std::weak_ptr<int>(alive_), fetcher = fetcher_, feed](std::stop_token token) {
        auto progress = [this, alive](double fraction) {
          post(alive, [this, fraction] {
            // Progress is posted from the worker and may be handled late; without this test it
            // could turn a newer state back into Fetching.
            if (std::holds_alternative<Fetching>(*state_)) state_.set(Fetching{fraction});
          });
        };
        std::optional<TrovVersion> staged;
        std::exception_ptr error;
        try {
          staged = fetcher.stage(feed, progress, token);
        } catch (...) {
          // Cancelled is caught here too; the posted step tells a replaced staging by its token,
          // not by the exception.
          error = std::current_exception();
        }
        post(alive, [this, feed, staged, error, token] {
          // A staging stopped by a newer one leaves state and log alone, whatever
          // it ended with, so it never throws away the newer one's build.
          if (token.stop_requested()) return;
          if (staged) {
            forgetFailure();  // of the build this one replaced
            state_.set(Ready{*staged});
            write("Trov " + staged->description() +
                  " is checked and staged; it goes in at the next quit");
            return;
          }
          const std::string why = describe(error);
          // Before the state is set: discard() turns Ready into Idle, and the Problem must be what
          // remains.
          discard("Trov " + feed.version.description() + " was not installed: " + why);
          state_.set(Problem{why});
        });
      },
      stop);
}

void Updater::adoptStaged() {
  const std::filesystem::path staged = fetcher_.stagedApp();
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and goes on to
  // be checked and thrown away, not left lying there.
  if (!std::filesystem::exists(std::filesystem::symlink_status(staged, ec))) {
    forgetFailure();  // a note of a swap whose build is gone
    return;
  }
  workers_.start([this, alive = std::weak_ptr<int>(alive_), staged, installed = installed_,
                  keyring = env_.keyring, bundle = env_.bundle](std::stop_token stop) {
    const auto version = UpdateVerify::version(staged);
    bool good = false;
    // A build that is not newer is thrown away anyway, so it is spared the costly signature check.
    if (version && installed < *version) {
      try {
        // The expected version is the one just read from the same bundle, so what this call really
        // settles is the signature and the identifier.
        UpdateVerify::checkApp(staged, *version, requirementText(), keyring, stop);
        good = true;
      } catch (const Cancelled&) {
        return;
      } catch (...) {
        good = false;  // why it failed is not kept: the build is thrown away
      }
    }
    // What stopped the last swap of this build, while it stands.
    auto failure = good ? UpdateSwap::readFailure(staged.parent_path()) : std::nullopt;
    // A note counts only for the version now staged; one whose version does not parse compares
    // unequal and is dropped. The version is compared first because stillStuck() deletes folders
    // or walks the whole bundle.
    if (failure &&
        (TrovVersion::parse(failure->version) != version || !stillStuck(*failure, bundle, staged)))
      failure.reset();
    post(alive, [this, version, good, failure] {
      if (good && failure) {
        const std::string why =
            "Trov " + version->description() + " could not be put in place: " + failure->why;
        // Logged only when the failure differs from the one remembered, so the same obstacle is
        // not written again at each check.
        if (stuck_ != failure) write(why + "; it is offered again once that has changed");
        stuck_ = failure;
        state_.set(Problem{why, true});
      } else if (good) {
        // The note has to go before the build is offered, because swapOnTheWayOut() refuses a
        // version that a note still names.
        forgetFailure();
        state_.set(Ready{*version});
        write("Trov " + version->description() + " is staged and goes in at the next quit");
      } else if (!version) {
        discard("threw away a staged build with no version in it");
      } else if (installed_ < *version) {
        discard("threw away a staged Trov " + version->description() +
                " that no longer checks out");
      } else {
        discard("threw away a staged Trov " + version->description() +
                ", which is not newer than this one");
      }
    });
  });
}

bool Updater::stillStuck(const UpdateSwap::Failure& failure, const std::filesystem::path& bundle,
                         const std::filesystem::path& staged) {
  using Cause = UpdateSwap::Failure::Cause;
  switch (failure.cause) {
    case Cause::leftover: {
      // What the swap clears away first, cleared away here: this copy runs
      // from the installed bundle, so that is in place.
      const bool newGone = removeTree(bundle.string() + ".new");
      // Tried even when .new would not go, so that one stubborn folder does not keep the other in
      // place.
      const bool oldGone = removeTree(bundle.string() + ".old");
      return !(newGone && oldGone);
    }
    case Cause::room: {
      // The copy is made beside the installed bundle before the old one goes.
      std::int64_t needed = kRoomToSpare;
      visitTree(staged, [&](const std::filesystem::path&, const struct stat& info) {
        // st_blocks counts units of 512 bytes whatever the file system's own block size: a tiny
        // file holding one 4 KiB block reports 8 and adds 4096.
        needed += static_cast<std::int64_t>(info.st_blocks) * 512;
      });
      const auto capacity = Volumes::capacity(bundle.parent_path());
      // Room that cannot be measured counts as no room, so the build stays held back.
      return !capacity || capacity->available < needed;
    }
    case Cause::other:
      break;
  }
  return true;
}

void Updater::forgetFailure() {
  stuck_.reset();
  std::error_code ec;
  // The error code swallows failures, as usually there is no note to remove.
  std::filesystem::remove(env_.folder / UpdateSwap::failedNote, ec);
}

void Updater::pressed() {
  // A copy, because fetch() sets a new state while still using the feed passed by reference; taken
  // from state_ directly, that feed would be destroyed under it.
  const State current = *state_;
  if (const auto* available = std::get_if<Available>(&current)) {
    if (env_.role.swaps()) {
      fetch(available->feed);
    } else if (env_.openURL) {
      env_.openURL(Updates::pageURL());
    }
  } else if (std::holds_alternative<Fetching>(current)) {
    return;
  } else if (std::holds_alternative<Ready>(current)) {
    // Set before terminate(), because the quit path ends in swapOnTheWayOut(), which reads it to
    // decide on the swap and the relaunch.
    restartAsked_ = true;
    if (env_.terminate) env_.terminate();
  } else {
    post(alive_, [this] { check(true); });
  }
}

void Updater::swapOnTheWayOut(bool systemAsked) {
  if (!env_.role.swaps()) return;
  const std::filesystem::path staged = fetcher_.stagedApp();
  const auto version = UpdateVerify::version(staged);
  const bool automatic = autoAllowed();
  // Covers both nothing staged and a staged bundle whose version cannot be read.
  if (!version) return;
  // The last swap of this build could not finish, and nothing has shown
  // since that its cause has gone (the note goes when something does): it
  // would only fail again.
  if (const auto failure = UpdateSwap::readFailure(env_.folder);
      stuck_ || (failure && TrovVersion::parse(failure->version) == version))
    return;
  // The staged build is left on disk, where adoptStaged() finds it at the next start.
  if (systemAsked) {
    write("Trov " + version->description() +
          " is staged; it goes in at the next quit, not a restart");
    return;
  }
  // A newer copy installed over this one while it ran must not be replaced
  // by an older staged build.
  if (const auto onDisk = UpdateVerify::version(env_.bundle);
      onDisk && installed_ < *onDisk && !(*onDisk < *version)) {
    // Example: 3.1 is running and 3.2 is staged. With 3.2 or 3.3 now on disk the staged build
    // goes; with 3.1 still there the swap carries on.
    discard("threw away a staged Trov " + version->description() +
            ", which is not newer than the Trov " + onDisk->description() +
            " installed over this one");
    return;
  }
  if (!Updates::swapAtQuit(false, automatic, restartAsked_, version, installed_)) return;
  try {
    // The script is written whole before the shell is started on it. It is given this process's
    // pid, since the bundle may be exchanged only after this process has ended.
    const std::filesystem::path script = env_.folder / "swap.sh";
    writeFileAtomically(
        script,
        UpdateSwap::script(env_.bundle.string(), staged.string(), version->description(), env_.pid,
                           restartAsked_, env_.log->path().string(), env_.tools),
        0700);
    env_.spawn("/bin/sh", {script.string()});
    write("putting Trov " + version->description() + " in place as this one closes");
  } catch (const std::exception& e) {
    // A failure to write or start the script is only logged, so it cannot hold up the quit; the
    // staged build stays where it is.
    write(std::string("could not start the swap (") + e.what() + ")");
  }
}

void Updater::discard(const std::string& text) {
  write(text);
  removeTree(fetcher_.stagedApp());  // there may be nothing staged
  forgetFailure();
  // Only a promised restart is taken back here; any other state is left to the caller, which may
  // set its own next.
  if (std::holds_alternative<Ready>(*state_)) state_.set(Idle{});
}

void Updater::tidyUp() {
  // The whole folder goes, and with it the note of a failed swap.
  removeTree(env_.folder);  // a folder that will not go is looked at again next start
}

}  // namespace trov
