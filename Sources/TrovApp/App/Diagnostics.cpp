/*
 * Decides when a diagnostics report is due, gathers the state and the unread part of each log, and
 * sends them. Timers, a wake event and a change in the number of stuck changes all lead to
 * sendIfDue, which lets one send run at a time. A send refreshes the permissions, takes the
 * snapshot on the main queue, reads and uploads on a worker, and comes back to the main queue to
 * record the outcome. The log cursors and the time of the last send move on only after a success,
 * so a failed report's text is read again.
 */
#include "TrovApp/App/Diagnostics.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include "Platform/Json.hpp"
#include "Platform/Volumes.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovCore/Model/ExtensionLog.hpp"
#include "TrovCore/Model/LogCursor.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {

namespace {

using namespace std::chrono_literals;
using Cursors = std::map<std::string, LogCursor>;

std::string finderText(const FinderMount::State& state, bool finderOn) {
  switch (state.kind) {
    case FinderMount::State::Kind::on:
      return "on";
    case FinderMount::State::Kind::failed:
      return "failed: " + state.failure;
    case FinderMount::State::Kind::off:
      // The same mount state reads as a fault or as a choice depending on the setting: off while
      // the person wants it on is reported as "off (should be on)".
      return finderOn ? "off (should be on)" : "off by choice";
    case FinderMount::State::Kind::working:
      return "setting up";
    case FinderMount::State::Kind::needsPermission:
      // The report's wire value: the trov's side reads these words.
      return "switched off in System Settings";
  }
  return "off by choice";
}

// The report holds one of the five values the trov knows. A network row
// that cannot look at all (no discovery service) is one Trov may not use:
// off.
std::string_view reportedValue(PermissionState state) {
  return state == PermissionState::unavailable ? rawValue(PermissionState::off) : rawValue(state);
}

std::filesystem::path homeFolder(const ProcessFacts& process) {
  if (auto home = process.environmentValue("HOME"); home && !home->empty()) return *home;
  // Without a usable HOME, the user database is asked for the effective user. The result points
  // into storage owned by the C library, so it is copied into the path at once.
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

double secondsSinceEpoch(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

}  // namespace

Diagnostics::Diagnostics(MainQueue& queue, UserDefaults& defaults)
    : queue_(queue), defaults_(defaults) {}

void Diagnostics::setModel(AppModelRef model) {
  model_ = model;
}

void Diagnostics::start() {
  // The timers and the subscription go with this object, so `this` is safe.
  timer_ = queue_.scheduleRepeating(toDuration(900s), [this] { sendIfDue(10'800); });
  watchTimer_ = queue_.scheduleRepeating(toDuration(20s), [this] { sendIfProblemsChanged(); });
  firstCheck_ = queue_.schedule(toDuration(90s), [this] { sendIfDue(1'800); });
  if (auto* model = model_.get()) {
    wakeWatch_ =
        model->env().events.observe(AppEvents::Kind::didWake, [this] { sendIfDue(3'600); });
  }
}

void Diagnostics::sendIfDue(double minimumGap) {
  auto* model = model_.get();
  if (model && model->settings().diagnosticsOff.value_or(false)) return;
  // One send at a time: overlapping ones would start from the same cursors and carry the same text
  // twice.
  if (sending_ || !model || !model->isConnected()) return;
  // Counted in double seconds: the distant past is far beyond what a
  // duration of nanoseconds can hold.
  const double elapsed = secondsSinceEpoch(queue_.clock().now()) - secondsSinceEpoch(lastSent());
  // The gap counts from the last successful send, so after a failure the next trigger may try
  // again. With a gap of 10,800 s, a send 2 h (7,200 s) ago stops this one.
  if (elapsed < minimumGap) return;
  sending_ = true;
  // The flag is cleared through the model reference, not `this`, since the send may end after both
  // have gone. It is cleared after a failed send too.
  send(*model, [model = model_] {
    if (auto* alive = model.get()) alive->diagnostics().sending_ = false;
  });
}

void Diagnostics::sendIfProblemsChanged() {
  auto* model = model_.get();
  if (model && model->settings().diagnosticsOff.value_or(false)) return;
  if (!model || !model->isConnected()) return;
  const auto count = static_cast<std::int64_t>(model->sync.get().problems.size());
  const auto before = problemsLastReported_;
  problemsLastReported_ = count;
  // The first look only records a baseline, so starting up with stuck changes does not count as a
  // change. Going from 3 to 5 does, and so does going back to 3.
  if (before && *before != count) {
    model->log().write("Stuck changes went from " + std::to_string(*before) + " to " +
                       std::to_string(count) + "; telling the trov");
    sendIfDue(60);
  }
}

Date Diagnostics::lastSent() const {
  // Without a stored date the elapsed time is enormous, so a first report passes every gap.
  return defaults_.date(lastKey).value_or(Date::min());
}

void Diagnostics::send(AppModel& model, std::function<void()> done) {
  // The refresh comes first so that the snapshot below shows current permissions; all the rest
  // waits for its callback.
  model.permissions().refresh([ref = model.ref(), done = std::move(done)] {
    auto* model = ref.get();
    if (!model) return;
    Diagnostics& self = model->diagnostics();
    Cursors cursors;
    if (const auto data = self.defaults_.data(cursorsKey)) {
      try {
        cursors = json::decode<Cursors>(json::parse(*data));
      } catch (const std::exception&) {
        cursors.clear();  // unreadable cursors: every log from its start
      }
    }
    DiagnosticsReport report{
        .app_version = AppVersion::versionText(model->env().bundle.shortVersion),
        .os_version = model->env().process.osVersion,
        .logs = {},
        .snapshot = self.snapshot(*model),
    };
    // Everything taken from the model is copied here on the main queue, because the worker must
    // not touch the model. The lambda is mutable since it advances the cursors and fills the
    // report.
    self.workers_.start([ref, &queue = self.queue_, api = model->api(), sources = self.sources(),
                         token = model->tokenBox()->token(), cursors = std::move(cursors),
                         report = std::move(report), done](std::stop_token stop) mutable {
      for (const auto& [name, path] : sources) {
        auto unread = LogCursor::unread(path, cursors[name], logCap);
        // Advances only the worker's copy; the stored cursors change once the service has accepted
        // the report.
        cursors[name] = unread.next;
        // The token is masked before the text enters the report, and a log with nothing new gets
        // no entry at all.
        if (!unread.text.empty()) report.logs[name] = withoutToken(std::move(unread.text), token);
      }
      std::exception_ptr error;
      try {
        api->sendDiagnostics(report, stop);
      } catch (...) {
        error = std::current_exception();
      }
      queue.post([ref, error, cursors = std::move(cursors), done] {
        auto* model = ref.get();
        if (!model) return;
        Diagnostics& self = model->diagnostics();
        // A failure stores neither cursors nor date, so the next send covers the same stretch of
        // the logs again.
        if (error) {
          model->log().write("Could not send diagnostics to the trov: " + AppModel::plainly(error));
        } else {
          try {
            self.defaults_.set(cursorsKey, UserDefaults::Data{json::dump(json::encode(cursors))});
          } catch (const std::exception&) {
            // The old cursors stay; the next send repeats some text.
          }
          self.defaults_.set(lastKey, self.queue_.clock().now());
        }
        if (done) done();
      });
    });
  });
}

std::vector<std::pair<std::string, std::filesystem::path>> Diagnostics::sources() const {
  std::vector<std::pair<std::string, std::filesystem::path>> list;
  if (auto* model = model_.get()) list.emplace_back("app", model->log().path());
  const auto group = SharedStore::folder();
  std::error_code ec;
  // The error_code overload does not throw; a folder that cannot be examined is skipped like a
  // missing one.
  if (group && std::filesystem::is_directory(*group, ec)) {
    if (auto log = ExtensionLog::path(group)) list.emplace_back("finder", *log);
  }
  list.emplace_back("updater", updaterLogPath);
  return list;
}

DiagnosticsReport::Snapshot Diagnostics::snapshot(AppModel& model) const {
  DiagnosticsReport::Snapshot s;
  const auto& states = model.permissions().states.get();
  for (const auto permission : allPermissions) {
    const auto found = states.find(permission);
    // A permission with no known state yet is reported as still being checked, so every permission
    // appears in the report.
    s.permissions[std::string(rawValue(permission))] = std::string(
        reportedValue(found == states.end() ? PermissionState::checking : found->second));
  }
  s.queued = queuedFiles(model.engine().overall.get());
  const auto& summary = model.sync.get();
  s.problems = static_cast<std::int64_t>(summary.problems.size());
  for (const auto& op : summary.problems) {
    // Only the list of reasons is capped; the count above stays complete. With 700 stuck changes,
    // the report says 700 and lists 500 reasons.
    if (s.problem_reasons.size() == mostProblemReasons) break;
    s.problem_reasons.push_back(op.path + ": " + op.reason.value_or("stuck"));
  }
  s.waiting = static_cast<std::int64_t>(summary.waiting.size());
  s.finder = finderText(model.finder().state.get(), model.settings().finderOn);
  const auto home = homeFolder(model.env().process);
  // The environment can supply its own capacity function; the real volume is asked only when it
  // has none.
  const auto capacity =
      model.env().volumeCapacityOf ? model.env().volumeCapacityOf(home) : Volumes::capacity(home);
  // Left unset when the capacity cannot be read, so unknown is not mistaken for a full disk.
  if (capacity) s.free_bytes = capacity->available;
  s.lan_nodes = static_cast<std::int64_t>(model.lanNodes.get().size());
  s.updater = model.updater().stateDescription();
  return s;
}

std::int64_t Diagnostics::queuedFiles(const TransferEngine::Overall& o) {
  // Files that ended in any way are taken off: 10 in total with 6 verified, 1 failed, 0 in
  // conflict and 1 skipped leave 2. The lower bound covers counters that add up to more than the
  // total.
  return std::max<std::int64_t>(
      0, o.filesTotal - o.filesVerified - o.filesFailed - o.filesConflict - o.filesSkipped);
}

std::string Diagnostics::withoutToken(std::string text, const std::optional<std::string>& token) {
  // An empty token must return early: find would match it at every position and the loop would
  // fill the text with masks.
  if (!token || token->empty()) return text;
  static constexpr std::string_view mask = "[device token]";
  for (auto at = text.find(*token); at != std::string::npos; at = text.find(*token, at)) {
    text.replace(at, token->size(), mask);
    // The search goes on after the mask, so a token that happens to occur within the mask text
    // cannot make the loop endless. With the token "abc", "x abc y" becomes "x [device token] y".
    at += mask.size();
  }
  return text;
}

}  // namespace trov
