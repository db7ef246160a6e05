/*
 * Turns the settings and the sign-in into calls on the file-manager mount, and turns the shared
 * store's records of operations into the published summary and speed. A change of the mount is
 * planned from the switch, the token and the stored connection, then posted to the main queue, so
 * the caller returns before the mount is touched. The sync watch reads the store once at once and
 * then every 2 s, and works the speed out against one remembered sample. Work that runs later
 * reaches the object through a handle and leaves out the object's part when that is gone.
 */
#include "TrovApp/App/FinderHandOver.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "TrovApp/App/AppSettings.hpp"
#include "TrovApp/Mount/FinderMount.hpp"
#include "TrovCore/Model/MountDecision.hpp"
#include "TrovCore/Model/SharedSync.hpp"

namespace trov {

using namespace std::chrono_literals;

FinderHandOver::FinderHandOver(Ports ports) : ports_(std::move(ports)) {}

void FinderHandOver::syncFinder(SyncReason reason) {
  const auto read = Keychain(ports_.secrets).readToken();
  // The box has to be filled before sharedConnection() reads it below, or the mount would be
  // handed the older token. A read that found nothing leaves the box as it was, and an environment
  // token keeps the keychain's out of it.
  if (!ports_.envToken && read.kind() == Keychain::TokenRead::Kind::found) {
    const auto token = read.token();
    if (ports_.tokenBox->token() != token) ports_.tokenBox->set(token);
  }
  ports_.tokenRead = read;
  const bool stored = SharedStore::read(SharedStore::folder()).has_value();
  // The plan goes by the environment's token when there is one, while tokenRead keeps what the
  // keychain itself answered.
  const auto token = ports_.envToken ? Keychain::TokenRead::found(*ports_.envToken) : read;
  const MountPlan plan = MountDecision::plan(reason, ports_.settings().finderOn, token, stored);
  // The plan, the connection and the service are copied now, so a change of settings before the
  // block runs does not alter what it applies.
  ports_.queue.post([ref = self_.ref(), plan, connection = sharedConnection(), api = ports_.api] {
    if (auto* handOver = ref.get()) handOver->ports_.finder.apply(plan, connection, api, {});
  });
}

// Answers nothing unless the app is connected and the box holds a token. A missing folder list is
// passed on as missing, which folderBinding() reads as every folder shown.
std::optional<SharedConnection> FinderHandOver::sharedConnection() const {
  if (!ports_.isConnected()) return std::nullopt;
  auto token = ports_.tokenBox->token();
  if (!token) return std::nullopt;
  const AppSettings& s = ports_.settings();
  return SharedConnection{.server = s.serverURL,
                          .token = std::move(*token),
                          .clientName = s.clientName.empty() ? "Trov" : s.clientName,
                          .rootPath = "",
                          .rootID = 0,
                          .level = 0,
                          .folders = s.finderFolders};
}

// Each binding's setter makes one assignment of the settings, which stores
// and applies them once.

BoolBinding FinderHandOver::finderSwitch() {
  return {[ref = self_.ref()] {
            auto* handOver = ref.get();
            // Reads as on once the hand-over is gone.
            return !handOver || handOver->ports_.settings().finderOn;
          },
          [ref = self_.ref()](bool on) {
            if (auto* handOver = ref.get())
              handOver->ports_.changeSettings([on](AppSettings& s) {
                s.finderOn = on;
                // Set whichever way the switch is turned, in the same assignment as the switch
                // itself.
                s.finderChosen = true;
              });
          }};
}

BoolBinding FinderHandOver::folderBinding(const std::string& folder,
                                          const std::vector<std::string>& among) {
  return {[ref = self_.ref(), folder] {
            auto* handOver = ref.get();
            if (!handOver || !handOver->ports_.settings().finderFolders) return true;
            const auto& shown = *handOver->ports_.settings().finderFolders;
            return std::find(shown.begin(), shown.end(), folder) != shown.end();
          },
          [ref = self_.ref(), folder, among](bool show) {
            auto* handOver = ref.get();
            if (!handOver) return;
            const auto& current = handOver->ports_.settings().finderFolders;
            // With no stored list every folder counts as shown, so the change starts from all of
            // them: hiding B among A, B and C stores A and C.
            std::set<std::string> chosen =
                current ? std::set<std::string>(current->begin(), current->end())
                        : std::set<std::string>(among.begin(), among.end());
            if (show)
              chosen.insert(folder);
            else
              chosen.erase(folder);
            std::optional<std::vector<std::string>> folders;
            // When every folder is chosen again the list goes back to missing rather than naming
            // them all, so a folder that appears later is shown too.
            if (!std::all_of(among.begin(), among.end(),
                             [&](const std::string& name) { return chosen.count(name) > 0; })) {
              folders.emplace();
              // Rebuilding from `among` keeps its order and leaves out stored names that are no
              // longer in it.
              for (const auto& name : among)
                if (chosen.count(name)) folders->push_back(name);
            }
            // The change borrows the local list and moves it out, so it has to run once, before
            // this setter returns.
            handOver->ports_.changeSettings(
                [&](AppSettings& s) { s.finderFolders = std::move(folders); });
          }};
}

void FinderHandOver::checkFinderForChanges(Done done) {
  // Each step runs after the one before has finished, and only while the
  // hand-over lives.
  const auto signal = [ref = self_.ref(), done] {
    auto* handOver = ref.get();
    if (handOver && handOver->ports_.settings().finderOn) {
      handOver->ports_.finder.signalChanges(done);
    } else if (done) {
      done();
    }
  };
  // Asks whether the app is connected only when this step runs, so the outcome of a server check
  // before it counts.
  const auto adopt = [ref = self_.ref(), signal] {
    auto* handOver = ref.get();
    if (handOver && !handOver->ports_.isConnected())
      handOver->ports_.adoptSignIn(signal);
    else
      signal();
  };
  // The server is asked first only when the mount gives a reason for being disconnected or the
  // engine reports its own pause; otherwise the chain starts at the sign-in.
  if (ports_.finder.disconnectedReason.get() || ports_.engine.pausedByTrov())
    ports_.checkServer(adopt);
  else
    adopt();
}

void FinderHandOver::refreshSync() {
  const auto folder = SharedStore::folder();
  SyncSummary next(SharedSync::read(folder, ports_.queue.clock().now()));
  const Date now = ports_.queue.clock().now();

  std::map<std::string, std::int64_t> done;
  for (const auto& op : next.sending) done.emplace(op.id, op.done);  // the first of an id wins

  if (!lastSample_) {
    lastSample_.emplace(now, std::move(done));
  } else {
    const double elapsed = std::chrono::duration<double>(now - lastSample_->first).count();
    // Other callers refresh between the timer's ticks. A read sooner than 1.5 s keeps the old
    // sample and rate, so the speed is not worked out over a tiny interval.
    if (elapsed >= 1.5) {
      std::int64_t sent = 0;
      for (const auto& [id, bytes] : done) {
        const auto before = lastSample_->second.find(id);
        // New operations, and uploads the file manager started again, count 0.
        if (before != lastSample_->second.end() && bytes > before->second)
          sent += bytes - before->second;
      }
      if (next.sending.empty()) {
        ports_.rate.set(0.0);
      } else {
        const double sample = static_cast<double>(sent) / elapsed;
        const double rate = ports_.rate.get();
        // The first sample after zero is taken whole, later ones are blended in: at 1000 bytes per
        // second, 6000 more bytes in 2 s make a sample of 3000 and a new rate of 1600.
        ports_.rate.set(rate == 0.0 ? sample : 0.7 * rate + 0.3 * sample);
      }
      lastSample_.emplace(now, std::move(done));
    }
  }
  // An unchanged summary is not set again.
  if (!(next == ports_.sync.get())) ports_.sync.set(std::move(next));
}

std::optional<double> FinderHandOver::secondsLeft() const {
  const std::int64_t left = ports_.sync.get().bytesTotal() - ports_.sync.get().bytesDone();
  const double rate = ports_.rate.get();
  // A rate of 1024 bytes per second or less gives no estimate; 300000 bytes left at 3000 per
  // second give 100 s.
  if (rate > 1024.0 && left >= 1) return static_cast<double>(left) / rate;
  return std::nullopt;
}

void FinderHandOver::tryAgain(const std::vector<SyncOp>& operations) {
  std::set<std::string> ids;
  for (const auto& op : operations) ids.insert(op.id);
  // Forgotten before the refresh, so that the summary is read without these operations before the
  // mount is asked to retry.
  SharedSync::forget(ids, SharedStore::folder());
  refreshSync();
  ports_.queue.post([ref = self_.ref()] {
    if (auto* handOver = ref.get()) handOver->ports_.finder.retryStopped(false, {});
  });
}

void FinderHandOver::startSyncWatch() {
  refreshSync();
  syncTimer_ = ports_.queue.scheduleRepeating(toDuration(2s), [ref = self_.ref()] {
    if (auto* handOver = ref.get()) handOver->refreshSync();
    // The handle is asked again because refreshSync() publishes values, and what follows from that
    // may end the hand-over.
    if (auto* handOver = ref.get()) handOver->ports_.engine.watchIngestDrive();
  });
}

void FinderHandOver::foldersChanged() {
  // A new tick replaces the timer of the one before: ticks at 0 s and 1 s lead to one sync at
  // about 2.2 s.
  folderDebounce_ = ports_.queue.schedule(toDuration(1200ms), [ref = self_.ref()] {
    if (auto* handOver = ref.get()) handOver->syncFinder(SyncReason::refresh);
  });
}

void FinderHandOver::offerToSendStoppedChanges(bool quietly) {
  // Both conditions are checked at the call; the posted block only checks that the hand-over still
  // lives.
  if (!ports_.settings().finderOn || ports_.terminating()) return;
  ports_.queue.post([ref = self_.ref(), quietly] {
    if (auto* handOver = ref.get()) handOver->ports_.finder.retryStopped(quietly, {});
  });
}

}  // namespace trov
