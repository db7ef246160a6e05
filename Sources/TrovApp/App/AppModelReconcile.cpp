#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovCore/Model/AnchorMemory.hpp"
#include "TrovCore/Model/FinderName.hpp"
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

constexpr std::size_t mostWouldDropLines = 20;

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
  const std::string tail = "/" + name;
  for (const auto* list : {&summary.problems, &summary.waiting, &summary.sending}) {
    for (const auto& op : *list) {
      if (op.path.ends_with(tail)) return true;
    }
  }
  return false;
}

}  // namespace

// One pass over what the Finder holds: asked one item at a time, each
// answer coming back to the main queue before the next question.
struct AppModel::HeldCheck {
  std::vector<FinderMount::Materialised> items;
  std::size_t next = 0;
  SyncSummary summary{{}};
  std::map<std::int64_t, std::string> held;
  std::vector<WorkingSet::Item> answers;
  Done done;
};

void AppModel::reconcileWhatTheFinderHolds(bool askedByPerson, Done done) {
  if (!settings().finderOn || !isConnected() || terminating_) {
    if (done) done();
    return;
  }
  const std::string version = AppVersion::versionText(env_.bundle.shortVersion);
  const auto group = SharedStore::folder();
  if (!askedByPerson && AnchorMemory::hasVouched(version, group)) {
    if (done) done();
    return;
  }
  // From here on this version counts as checked, whatever follows.
  AnchorMemory::vouch(version, group, env_.clock().now());
  finder_->materialised([ref = ref(), done](std::vector<FinderMount::Materialised> items) {
    auto* model = ref.get();
    if (!model) return;
    if (items.empty()) {
      if (done) done();
      return;
    }
    model->log().write("Checking the " + std::to_string(items.size()) +
                       " thing(s) the file manager is holding against the trov");
    auto check = std::make_shared<HeldCheck>();
    check->items = std::move(items);
    check->summary = model->sync.get();
    check->done = done;
    model->askAboutNextHeld(check);
  });
}

void AppModel::askAboutNextHeld(const std::shared_ptr<HeldCheck>& check) {
  if (terminating_) {
    if (check->done) check->done();
    return;
  }
  const ItemIdentity identity(0);
  while (check->next < check->items.size()) {
    const auto& item = check->items[check->next++];
    const auto id = identity.trovID(FileProviderItemIdentifier(item.id));
    if (!id) continue;
    check->held[*id] = item.name;
    workers_.start([ref = ref(), &queue = env_.queue, &sleeper = env_.sleeper, api = api_, check,
                    id = *id, name = item.name](std::stop_token stop) {
      WorkingSet::Item answer{.id = id};
      try {
        auto& gate = MacWideGate::shared(SharedStore::folder());
        answer.said = WorkingSet::Said::here(gate.run(
            [&] { return Patience::run([&] { return api->item(id, stop); }, stop, sleeper); },
            stop));
      } catch (...) {
        const auto error = std::current_exception();
        answer.said = isGone(error) ? WorkingSet::Said::gone()
                                    : WorkingSet::Said::couldNotSay(errorText(error));
      }
      answer.unsent = answer.said.kind == WorkingSet::Said::Kind::here
                          ? WorkingSet::unsent(answer.said.item.path, check->summary)
                          : unsentByName(name, check->summary);
      queue.post([ref, check, answer = std::move(answer)] {
        auto* model = ref.get();
        if (!model) return;
        check->answers.push_back(answer);
        model->askAboutNextHeld(check);
      });
    });
    return;
  }
  reportHeldCheck(WorkingSet::reconcile(check->answers, check->held));
  if (check->done) check->done();
}

void AppModel::reportHeldCheck(const WorkingSet::Reconciled& verdict) {
  if (verdict.kind == WorkingSet::Reconciled::Kind::tryAgain) {
    log_->write("Stopped checking what the file manager holds: " + verdict.why);
    return;
  }
  if (verdict.gone.empty() && verdict.renamed.empty()) {
    log_->write("Everything the file manager is holding is still in the trov");
    return;
  }
  log_->write("Would have told the file manager about " + std::to_string(verdict.gone.size()) +
              " thing(s) that are not in the trov any more and " +
              std::to_string(verdict.renamed.size()) + " renamed, but this build only looks");
  for (std::size_t i = 0; i < verdict.gone.size() && i < mostWouldDropLines; ++i) {
    log_->write("  would drop " + std::to_string(verdict.gone[i]));
  }
}

void AppModel::dropProblemsTheTrovHasLetGo(Done done) {
  auto problems = sync.get().problems;
  if (!isConnected() || !settings().finderOn || terminating_ || problems.empty()) {
    if (done) done();
    return;
  }
  finder_->whereItSits([ref = ref(), problems = std::move(problems),
                        done](std::optional<std::filesystem::path> root) {
    auto* model = ref.get();
    if (!model) return;
    model->workers_.start([ref, &queue = model->env_.queue, api = model->api_, problems, root,
                           done](std::stop_token stop) {
      std::vector<SyncOp> dropped;
      for (const auto& op : problems) {
        std::error_code ec;
        const bool stillHere =
            root && (std::filesystem::exists(*root / op.path, ec) ||
                     std::filesystem::exists(*root / FinderName::onDisk(op.path), ec));
        auto trov = StaleProblem::Trov::cannotSay;
        try {
          api->item(op.path, stop);
          trov = StaleProblem::Trov::has;
        } catch (...) {
          if (isGone(std::current_exception())) {
            try {
              trov =
                  api->binned(op.path, stop) ? StaleProblem::Trov::bin : StaleProblem::Trov::gone;
            } catch (...) {
              trov = StaleProblem::Trov::gone;
            }
          }
        }
        const bool onThisMac = stillHere || FinderName::isSpelledPrivately(op.path);
        if (StaleProblem::shouldDrop(onThisMac, trov)) dropped.push_back(op);
      }
      if (stop.stop_requested()) return;  // the model is going: answers may be cut short
      if (!dropped.empty()) {
        std::set<std::string> ids;
        for (const auto& op : dropped) ids.insert(op.id);
        SharedSync::forget(ids, SharedStore::folder());
      }
      queue.post([ref, dropped = std::move(dropped), done] {
        auto* model = ref.get();
        if (!model) return;
        if (!dropped.empty()) {
          model->refreshSync();
          for (const auto& op : dropped) {
            model->log().write(
                op.path +
                " is not in the trov any more, and not on this computer either, so it "
                "is no longer something for you to look at");
          }
        }
        if (done) done();
      });
    });
  });
}

}  // namespace trov
