/*
 * Measures and frees the disk space the app and the mount take up, compares what the mount holds
 * with the service, lets go of sync problems that no longer matter, and puts a text for support on
 * the clipboard. Disk and network work runs on the workers, and its result is posted to the main
 * queue, where values are published and the next step starts. A callback that finds the object
 * gone stops there, without calling the caller's `done`. The check of held items only reports to
 * the log, while dropping problems changes the shared store.
 */
#include "TrovApp/App/Housekeeping.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/Text.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovApp/App/Diagnostics.hpp"
#include "TrovApp/Mount/DomainKeeper.hpp"
#include "TrovApp/Mount/FinderMount.hpp"
#include "TrovCore/Model/AnchorMemory.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Model/FinderName.hpp"
#include "TrovCore/Model/ItemState.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SharedSync.hpp"
#include "TrovCore/Model/StaleProblem.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovCore/Transfer/MacWideGate.hpp"
#include "TrovProvider/ItemIdentity.hpp"
#include "TrovProvider/Patience.hpp"
#include "TrovProvider/WorkingSet.hpp"

namespace trov {

namespace {

constexpr const char* finderLine = "Opened from the trov in the file manager";

// Caps the item lines of one report; the line above them still gives the full count.
constexpr std::size_t mostWouldDropLines = 20;

// The pointer must hold an exception, as rethrowing a null one is undefined. A service error gives
// its own description, and falls back to what() when that is empty.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    return e.errorDescription().empty() ? std::string(e.what()) : e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Anything but a service error that says so itself counts as not gone, so a question that went
// unanswered is not taken for a deletion.
bool isGone(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    return e.isGone();
  } catch (...) {
    return false;
  }
}

// A gone or unanswered item has no path of the trov's to go by: it counts
// as unsent when an operation is about its held name anywhere.
bool unsentByName(const std::string& name, const SyncSummary& summary) {
  if (WorkingSet::unsent(name, summary)) return true;
  // The slash makes the whole last part of the path match: "a.txt" fits "Photos/a.txt" but not
  // "Photos/ba.txt". A path without a folder is left to the test above, which takes the name as a
  // path.
  const std::string tail = "/" + name;
  for (const auto* list : {&summary.problems, &summary.waiting, &summary.sending}) {
    for (const auto& op : *list) {
      if (op.path.ends_with(tail)) return true;
    }
  }
  return false;
}

constexpr std::size_t logPieces = 300;

// The last `count` pieces of `text` split at every line feed, empty pieces
// kept (a text ending in a line feed ends with an empty piece).
std::vector<std::string_view> lastPieces(std::string_view text, std::size_t count) {
  // The pieces are views into `text`, so the text has to outlive them.
  std::vector<std::string_view> pieces;
  std::size_t end = text.size();
  while (pieces.size() < count) {
    // Searches backwards from just before the last feed found. At 0 the subtraction would wrap
    // round and search the whole text again, so that case ends the walk. For "a", feed, "b", feed
    // and a count of 2, the walk finds the empty piece, then "b".
    const auto feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    if (feed == std::string_view::npos) {
      pieces.push_back(text.substr(0, end));
      break;
    }
    pieces.push_back(text.substr(feed + 1, end - feed - 1));
    end = feed;
  }
  // Gathered from the end, so turned round into reading order.
  return {pieces.rbegin(), pieces.rend()};
}

std::string opLine(const SyncOp& op) {
  return std::string(rawValue(op.state)) + ": " + std::string(rawValue(op.kind)) + " " + op.path +
         " (" + op.reason.value_or("") + ")";
}

// The address the person keeps in the settings, not one an option or the
// environment put in force for this run.
std::string storedServer(const AppSettings& inForce, ServerSource source,
                         const UserDefaults& defaults) {
  // The store is read only when something else put the address in force. A missing entry, or an
  // address that isServer() refuses, gives the built-in server.
  if (source == ServerSource::builtIn) return inForce.serverURL;
  const auto stored = AppSettings::fromStored(defaults.data(AppSettings::defaultsKey));
  if (!stored || !AppSettings::isServer(stored->serverURL))
    return std::string(AppSettings::builtInServer);
  return stored->serverURL;
}

}  // namespace

Housekeeping::Housekeeping(Ports ports) : ports_(std::move(ports)) {}

std::vector<LocalCache::Place> Housekeeping::cachePlaces() const {
  auto places =
      LocalCache::applicationPlaces(ports_.folders, AppIdentity::bundleID(), ports_.log.path());
  // The mount host writes its log beside the transfer log for as long as it
  // runs: removing it would free nothing while the host holds it open, and
  // every line after would be lost.
  const auto hostLog = DomainKeeper::hostLogBeside(ports_.log.path());
  for (auto& place : places)
    if (place.path == hostLog.parent_path()) place.keep.insert(hostLog.filename().string());
  return places;
}

void Housekeeping::measureCache() {
  // The places are worked out before the worker starts, so the worker uses its own copy and does
  // not touch this object.
  ports_.workers.start(
      [places = cachePlaces(), ref = self_.ref(), &queue = ports_.queue](std::stop_token) {
        auto report = LocalCache::measure(places);
        queue.post([ref, report = std::move(report)]() mutable {
          auto* keeper = ref.get();
          if (!keeper) return;
          // The mount is measured second and its figure is read only in the callback, so the
          // report is published once, with both parts in it.
          keeper->ports_.finder.measure([ref, report = std::move(report)]() mutable {
            auto* keeper = ref.get();
            if (!keeper) return;
            // The mount's line goes first, and is left out when it holds less than a byte.
            if (const auto& held = keeper->ports_.finder.held.get(); held && held->bytes >= 1) {
              report.lines.insert(report.lines.begin(), LocalCache::Line{finderLine, held->bytes});
            }
            keeper->ports_.cacheReport.set(std::move(report));
          });
        });
      });
}

// Runs in a fixed order: the mount frees its part, a worker then clears the app's own places, and
// the main queue publishes one sentence for both.
void Housekeeping::freeUpSpace() {
  auto places = cachePlaces();
  // Files the engine is reading now stay where they are. The job's states
  // are published in batches, so the engine's active items count too.
  std::set<std::string> inFlight;
  if (const auto& job = ports_.engine.job.get()) {
    const auto& active = ports_.engine.activeItemIDs.get();
    for (const auto& item : job->items) {
      if (isInFlight(item.state) || active.contains(item.id))
        inFlight.insert(std::filesystem::path(item.localPath).lexically_normal());
    }
  }
  ports_.finder.freeUp([ref = self_.ref(), places = std::move(places),
                        inFlight = std::move(inFlight)](LocalCache::Freed finder) mutable {
    auto* keeper = ref.get();
    if (!keeper) return;
    keeper->ports_.workers.start([ref, &queue = keeper->ports_.queue, places = std::move(places),
                                  inFlight = std::move(inFlight),
                                  finder = std::move(finder)](std::stop_token) mutable {
      auto freed = LocalCache::evict(places, [&](const std::filesystem::path& path) {
        return inFlight.contains(path.lexically_normal().string());
      });
      // Adds the mount's bytes and what it left to the app's own, before the sentence is made from
      // the total.
      freed.bytes += finder.bytes;
      freed.left.insert(freed.left.end(), finder.left.begin(), finder.left.end());
      queue.post([ref, sentence = freed.describe()] {
        auto* keeper = ref.get();
        if (!keeper) return;
        keeper->ports_.lastFreed.set(sentence);
        keeper->ports_.log.write("Freed up space on this computer: " + sentence);
        // Measured again so that the published report shows what is left after the clearing.
        keeper->measureCache();
      });
    });
  });
}

// One pass over what the Finder holds: asked one item at a time, each
// answer coming back to the main queue before the next question.
struct Housekeeping::HeldCheck {
  std::vector<FinderMount::Materialised> items;
  // Moved on before each question goes out, so the next call carries on with the item after it.
  std::size_t next = 0;
  // Copied when the pass begins: every item is judged against the same state, and a worker can
  // read it while newer summaries are published.
  SyncSummary summary{{}};
  // The names the mount holds, by the service's id; reconcile() compares the answers with them.
  std::map<std::int64_t, std::string> held;
  std::vector<WorkingSet::Item> answers;
  Done done;
};

void Housekeeping::reconcileWhatTheFinderHolds(bool askedByPerson, Done done) {
  if (!ports_.settings().finderOn || !ports_.isConnected() || ports_.terminating()) {
    if (done) done();
    return;
  }
  const std::string version = AppVersion::versionText(ports_.bundle.shortVersion);
  const auto group = SharedStore::folder();
  // A pass the app starts by itself runs once for each version, while one the person asks for
  // skips this test.
  if (!askedByPerson && AnchorMemory::hasVouched(version, group)) {
    if (done) done();
    return;
  }
  // From here on this version counts as checked, whatever follows.
  AnchorMemory::vouch(version, group, ports_.queue.clock().now());
  ports_.finder.materialised(
      [ref = self_.ref(), done](std::vector<FinderMount::Materialised> items) {
        auto* keeper = ref.get();
        if (!keeper) return;
        // Holding nothing ends the pass without a line in the log.
        if (items.empty()) {
          if (done) done();
          return;
        }
        keeper->ports_.log.write("Checking the " + std::to_string(items.size()) +
                                 " thing(s) the file manager is holding against the trov");
        // Shared because the pass outlives this callback: each worker and each posted answer holds
        // on to it until the last item is done.
        auto check = std::make_shared<HeldCheck>();
        check->items = std::move(items);
        check->summary = keeper->ports_.sync.get();
        check->done = done;
        keeper->askAboutNextHeld(check);
      });
}

// One step of the pass. It starts at most one worker, whose answer calls this method again from
// the main queue, so the requests follow one another and the shared state needs no lock.
void Housekeeping::askAboutNextHeld(const std::shared_ptr<HeldCheck>& check) {
  if (ports_.terminating()) {
    // Closing the app ends the pass here without a verdict, though the version already counts as
    // checked.
    if (check->done) check->done();
    return;
  }
  const ItemIdentity identity(0);
  // Goes round again only for items without an id of the service; the first one with an id starts
  // a worker and returns.
  while (check->next < check->items.size()) {
    const auto& item = check->items[check->next++];
    const auto id = identity.trovID(FileProviderItemIdentifier(item.id));
    if (!id) continue;
    check->held[*id] = item.name;
    ports_.workers.start([ref = self_.ref(), &queue = ports_.queue, &sleeper = ports_.sleeper,
                          api = ports_.api, check, id = *id,
                          name = item.name](std::stop_token stop) {
      WorkingSet::Item answer{.id = id};
      try {
        auto& gate = MacWideGate::shared(SharedStore::folder());
        // Waiting at the gate and asking the service both take the stop token, so either can be
        // told to end early.
        answer.said = WorkingSet::Said::here(gate.run(
            [&] { return Patience::run([&] { return api->item(id, stop); }, stop, sleeper); },
            stop));
      } catch (...) {
        const auto error = std::current_exception();
        answer.said = isGone(error) ? WorkingSet::Said::gone()
                                    : WorkingSet::Said::couldNotSay(errorText(error));
      }
      // An item the service still has is looked up by the path it has there now; for the others
      // only the held name is known.
      answer.unsent = answer.said.kind == WorkingSet::Said::Kind::here
                          ? WorkingSet::unsent(answer.said.item.path, check->summary)
                          : unsentByName(name, check->summary);
      queue.post([ref, check, answer = std::move(answer)] {
        auto* keeper = ref.get();
        if (!keeper) return;
        // Answers are added on the main queue, and the next question is asked only after that.
        check->answers.push_back(answer);
        keeper->askAboutNextHeld(check);
      });
    });
    return;
  }
  // Reached once the items have run out, also when none of them had an id and there are no answers
  // to compare.
  reportHeldCheck(WorkingSet::reconcile(check->answers, check->held));
  if (check->done) check->done();
}

void Housekeeping::reportHeldCheck(const WorkingSet::Reconciled& verdict) {
  // This verdict is reported with its reason alone; its lists are not looked at.
  if (verdict.kind == WorkingSet::Reconciled::Kind::tryAgain) {
    ports_.log.write("Stopped checking what the file manager holds: " + verdict.why);
    return;
  }
  if (verdict.gone.empty() && verdict.renamed.empty()) {
    ports_.log.write("Everything the file manager is holding is still in the trov");
    return;
  }
  ports_.log.write("Would have told the file manager about " + std::to_string(verdict.gone.size()) +
                   " thing(s) that are not in the trov any more and " +
                   std::to_string(verdict.renamed.size()) + " renamed, but this build only looks");
  // With 35 gone items the line above says 35 and 20 of them follow by id. Renamed items are only
  // counted.
  for (std::size_t i = 0; i < verdict.gone.size() && i < mostWouldDropLines; ++i) {
    ports_.log.write("  would drop " + std::to_string(verdict.gone[i]));
  }
}

void Housekeeping::dropProblemsTheTrovHasLetGo(Done done) {
  // A copy, since the published summary may be replaced while the workers ask about each problem.
  auto problems = ports_.sync.get().problems;
  if (!ports_.isConnected() || !ports_.settings().finderOn || ports_.terminating() ||
      problems.empty()) {
    if (done) done();
    return;
  }
  ports_.finder.whereItSits([ref = self_.ref(), problems = std::move(problems),
                             done](std::optional<std::filesystem::path> root) {
    auto* keeper = ref.get();
    if (!keeper) return;
    keeper->ports_.workers.start([ref, &queue = keeper->ports_.queue, api = keeper->ports_.api,
                                  problems, root, done](std::stop_token stop) {
      std::vector<SyncOp> dropped;
      for (const auto& op : problems) {
        std::error_code ec;
        // Looks for the path both as the operation spells it and as it is spelled on disk. An
        // error while looking counts as not there, and so does a mount without a folder.
        const bool stillHere =
            root && (std::filesystem::exists(*root / op.path, ec) ||
                     std::filesystem::exists(*root / FinderName::onDisk(op.path), ec));
        // Stays like this when the request fails for a reason other than the item being gone, so a
        // lost connection does not pass for a deletion.
        auto trov = StaleProblem::Trov::cannotSay;
        try {
          // The item itself is not used: returning without an error is the answer.
          api->item(op.path, stop);
          trov = StaleProblem::Trov::has;
        } catch (...) {
          if (isGone(std::current_exception())) {
            try {
              trov =
                  api->binned(op.path, stop) ? StaleProblem::Trov::bin : StaleProblem::Trov::gone;
            } catch (...) {
              // The service has already said the item is gone, so a failed look in the bin leaves
              // it at that.
              trov = StaleProblem::Trov::gone;
            }
          }
        }
        // A privately spelled path counts as being on this computer whatever the disk says.
        const bool onThisMac = stillHere || FinderName::isSpelledPrivately(op.path);
        if (StaleProblem::shouldDrop(onThisMac, trov)) dropped.push_back(op);
      }
      // Leaves before the store is touched, so nothing is forgotten on the strength of half the
      // answers.
      if (stop.stop_requested()) return;  // the model is going: answers may be cut short
      if (!dropped.empty()) {
        std::set<std::string> ids;
        for (const auto& op : dropped) ids.insert(op.id);
        // Comes before the posted refreshSync(), which reads the same store and would otherwise
        // publish the dropped problems again.
        SharedSync::forget(ids, SharedStore::folder());
      }
      queue.post([ref, dropped = std::move(dropped), done] {
        auto* keeper = ref.get();
        if (!keeper) return;
        if (!dropped.empty()) {
          keeper->ports_.refreshSync();
          for (const auto& op : dropped) {
            keeper->ports_.log.write(
                op.path +
                " is not in the trov any more, and not on this computer either, so it "
                "is no longer something for you to look at");
          }
        }
        // Called also when nothing was dropped; only the refresh and the log lines are left out
        // then.
        if (done) done();
      });
    });
  });
}

// Builds the text line by line: the app and computer, the sign-in, the counts, the problems and
// waiting operations, and last the end of the log.
void Housekeeping::copySupportDetails() {
  const AppSettings& s = ports_.settings();
  const SyncSummary& summary = ports_.sync.get();
  std::vector<std::string> lines;
  lines.push_back("Trov " + AppVersion::versionText(ports_.bundle.shortVersion) + " on " +
                  s.deviceName + ", " + ports_.process.osVersion);
  lines.push_back("Signed in as " + (s.email.empty() ? std::string("nobody") : s.email) + " to " +
                  s.clientName + " at " +
                  storedServer(s, ports_.serverSource.get(), ports_.defaults));
  lines.push_back("File manager: " + std::to_string(summary.sending.size()) + " sending, " +
                  std::to_string(summary.waiting.size()) + " waiting, " +
                  std::to_string(summary.problems.size()) + " needing a look; its own log is " +
                  DomainKeeper::hostLogBeside(ports_.log.path()).string());
  lines.emplace_back();
  for (const auto& op : summary.problems) lines.push_back(opLine(op));
  for (const auto& op : summary.waiting) lines.push_back(opLine(op));
  lines.emplace_back();
  // A log that cannot be read or is not valid UTF-8 is left out, and the rest is still copied.
  if (const auto text = readFile(ports_.log.path()); text && isValidUtf8(*text)) {
    // Works on the whole text before it is cut into pieces; the result has to stay alive while the
    // views into it are copied to `lines`.
    const auto shown = Diagnostics::withoutToken(*text, ports_.tokenBox->token());
    for (const auto piece : lastPieces(shown, logPieces)) lines.emplace_back(piece);
  }
  std::string details;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Feeds go between the lines only, so none is added after the last.
    if (i > 0) details += '\n';
    details += lines[i];
  }
  ports_.clipboard.setText(details);
}

}  // namespace trov
