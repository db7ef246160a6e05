/*
 * Puts one trov into the file manager as a provider domain, keeps its shown state true to what is
 * mounted, and takes it out again. Public operations queue a job; a single worker thread takes the
 * jobs in order, talks to the domain manager and the service, and posts results back to the main
 * queue. Mount-table changes and a repeating host check feed the same queue, so the worker's
 * fields need no lock. setState writes the flags that follow, awaitShowing and checkHost later
 * decide on, so code that sets awaiting_ or awaitingStart_ has to do so after calling it.
 */
#include "TrovApp/Mount/DomainKeeper.hpp"

#include <array>
#include <numeric>

#include "Platform/Cancelled.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Problems.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/AnchorMemory.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/SharedLevel.hpp"
#include "TrovCore/Transfer/RetryPolicy.hpp"

namespace trov {

namespace {

constexpr int pageSize = 500;
// Bounds a listing whose pages never end, so that it cannot hold the worker forever: 10,000 pages
// asked for at 500 items each is 5,000,000 items.
constexpr int mostPages = 10'000;

// The codes on which the file manager stops changes, told resolved in this
// order.
constexpr std::array<ProviderError::Code, 5> stoppedOn = {
    ProviderError::Code::serverUnreachable, ProviderError::Code::cannotSynchronize,
    ProviderError::Code::notAuthenticated, ProviderError::Code::insufficientQuota,
    ProviderError::Code::noSuchItem};

std::string plainly(const std::exception_ptr& error) {
  return AppModel::plainly(error);
}

// The sentence and the log line of a failed bring.
struct Failure {
  std::string message;
  std::string domain;
  std::int64_t code = 0;
};

// The sentence is for the person, the bridged domain and code are for the log. The collision case
// swaps the sentence and keeps the code, so the log still tells what was answered.
Failure failureOf(const std::exception_ptr& error, const std::string& displayName) {
  const ProviderError bridged = ProviderError::bridge(error);
  Failure f{plainly(error), bridged.domain(), bridged.code()};
  if (bridged.is(ProviderError::cocoaDomain, DomainManager::alreadyExists))
    f.message = "Another copy of Trov already has " + displayName +
                " in the file manager. Quit it and try again.";
  return f;
}

// A slash-separated path below the root with no ".." in it; none otherwise.
std::optional<std::filesystem::path> below(const std::filesystem::path& root,
                                           const std::string& trovPath) {
  // Walks the parts between slashes. "a//b/./c" gives root/a/b/c, "" gives the root itself, and
  // "a/../b" gives none, even though it would end up inside the root.
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (start <= trovPath.size()) {
    const std::size_t slash = std::min(trovPath.find('/', start), trovPath.size());
    const std::string part = trovPath.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    // Dropping empty parts matters beyond tidiness: "/etc" splits into "" and "etc" and becomes
    // root/etc, whereas appending an absolute path with /= would replace the root.
    if (!part.empty() && part != ".") out /= part;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The worker starts inside the initialiser list, so worker_ has to stay the last member declared:
// the lock, the job queue and the flags must exist before run touches them.
DomainKeeper::DomainKeeper(Options options)
    : queue_(options.queue),
      log_(options.log),
      domains_(std::move(options.domains)),
      workspace_(options.workspace),
      downloads_(std::move(options.downloads)),
      bundleID_(options.bundleID),
      prefix_(SharedConnection::domainPrefix(bundleID_)),
      shownAt_(std::move(options.shownAt)),
      showWait_(options.showWait),
      whyNotShown_(std::move(options.whyNotShown)),
      self_(std::make_shared<DomainKeeper* const>(this)),
      keepHostRunning_(std::move(options.keepHostRunning)),
      hostCheckEvery_(options.hostCheckEvery),
      worker_([this](std::stop_token stop) {
        guardThread("The file-manager mount's worker", [&] { run(stop); });
      }) {
  if (options.mountTable)
    mountWatch_ = std::make_unique<MountWatch>(
        queue_, [this](const MountChanges&) { enqueue([this](std::stop_token) { follow(); }); },
        *options.mountTable);
  if (keepHostRunning_)
    hostCheck_ = queue_.scheduleRepeating(toDuration(options.hostCheckEvery), [this] {
      // At most one check waits at a time. While the worker is busy, for instance in a ten-second
      // wait for the host, later ticks return here instead of piling up.
      if (checking_.exchange(true)) return;
      enqueue([this](std::stop_token) {
        // Cleared before the check runs, so a tick that falls during it can queue the next one.
        checking_ = false;
        checkHost();
      });
    });
}

// The two sources that enqueue through a bare this are stopped first, then the worker is joined
// while all members are still alive. Jobs still queued are dropped and their done is not called.
DomainKeeper::~DomainKeeper() {
  hostCheck_.cancel();
  mountWatch_.reset();
  worker_.request_stop();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// ---- the worker ------------------------------------------------------------------

void DomainKeeper::enqueue(Job job) {
  {
    std::lock_guard hold(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DomainKeeper::run(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock hold(lock_);
      wake_.wait(hold, stop, [this] { return !jobs_.empty(); });
      // Stopping wins over jobs still waiting; without this test the worker would drain the queue
      // before it ended.
      if (stop.stop_requested()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs with lock_ released, so the main queue can go on enqueuing during a long call
    // and a job may enqueue another.
    try {
      job(stop);
    } catch (const Cancelled&) {
      // The mount is going away; its callers are gone too.
    }
  }
}

void DomainKeeper::onMain(std::function<void(DomainKeeper&)> effect) {
  // self_ dies with the keeper, so an effect that is reached later finds the weak pointer empty
  // and does nothing. That is why effects take the keeper as an argument instead of capturing
  // this.
  queue_.post([weak = std::weak_ptr(self_), effect = std::move(effect)] {
    if (auto self = weak.lock()) effect(**self);
  });
}

void DomainKeeper::setState(State state) {
  shown_ = state.kind == State::Kind::on;
  // Working and failed still want a host, because a new host may yet show the domain. Off and
  // needsPermission have nothing for it to show.
  hostWanted_ = state.kind != State::Kind::off && state.kind != State::Kind::needsPermission;
  // Any newly set state ends a wait in progress. A caller that begins a wait sets these flags
  // after this call, or they would be lost.
  awaiting_ = awaitingStart_ = false;
  onMain([state](DomainKeeper& m) { m.state.set(state); });
}

void DomainKeeper::setReason(std::optional<std::string> reason) {
  reason_ = reason;
  onMain([reason](DomainKeeper& m) { m.disconnectedReason.set(reason); });
}

std::vector<ProviderDomain> DomainKeeper::ours() {
  std::vector<ProviderDomain> out;
  try {
    for (auto& domain : domains_->domains())
      if (domain.identifier.rfind(prefix_, 0) == 0) out.push_back(std::move(domain));
  } catch (...) {
    // An unreadable registry reads as no domains.
  }
  return out;
}

std::optional<ProviderDomain> DomainKeeper::mounted() {
  // The domain of the last successful bring goes before the registry, and is returned even if the
  // registry has since lost it; callers that need its present flags ask registered as well. Before
  // a first bring, the first registered domain with our prefix stands in.
  if (current_) return current_;
  auto all = ours();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<ProviderDomain> DomainKeeper::registered(const std::string& identifier) {
  for (auto& domain : ours())
    if (domain.identifier == identifier) return domain;
  return std::nullopt;
}

std::optional<std::filesystem::path> DomainKeeper::visiblePath(const ProviderDomain& domain) {
  try {
    return domains_->userVisibleFolder(domain.identifier);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- reachable, unreachable, removing ------------------------------------------------

bool DomainKeeper::reachable() {
  // True means that a mark was lifted just now. No domain, nothing to lift and a failed reconnect
  // all give false; after a failure reason_ stays, so the next call tries again.
  const auto domain = mounted();
  if (!domain) return false;
  const auto now = registered(domain->identifier);
  // Either sign is enough: the registry's flag covers a mark this keeper has no reason for, and
  // reason_ covers a registry that could not be read or no longer shows the flag.
  if (!((now && now->isDisconnected) || reason_)) return false;
  try {
    domains_->reconnect(domain->identifier);
  } catch (...) {
    log_.write("Could not mark the trov reachable again: " + plainly(std::current_exception()));
    return false;
  }
  log_.write("The trov is reachable again");
  setReason(std::nullopt);
  return true;
}

void DomainKeeper::unreachable(const std::string& why) {
  const auto domain = mounted();
  if (!domain) return;
  try {
    domains_->disconnect(domain->identifier, why);
  } catch (...) {
    log_.write("Could not mark the trov unreachable: " + plainly(std::current_exception()));
    return;
  }
  log_.write("Told the file manager the trov cannot be reached: " + why + ". Nothing was removed.");
  // Has to be asked before setReason below fills reason_. The announcement is made on the first
  // loss; a second call with another reason changes the text shown without announcing again.
  if (!reason_) {
    onMain([](DomainKeeper& m) {
      if (m.announce)
        m.announce("The trov cannot be reached",
                   "Everything stays on this computer. Trov keeps trying.");
    });
  }
  setReason(why);
}

// The domain manager hands back a folder when changes had not been sent, and Rescue moves it to
// Downloads. If the move fails, the log gives the folder where the files still are. No failure
// leaves this method, so callers go on with their next step.
void DomainKeeper::remove(const ProviderDomain& domain, const std::string& why) {
  std::optional<std::filesystem::path> unsent;
  try {
    unsent = domains_->remove(domain.identifier);
  } catch (...) {
    log_.write("Could not take the file-manager mount " + domain.displayName +
               " away: " + plainly(std::current_exception()));
    return;
  }
  if (!unsent) return;
  std::optional<Rescue::Kept> kept;
  try {
    kept = Rescue::keep(*unsent, downloads_, queue_.clock().now());
  } catch (...) {
    log_.write("Files that had not been sent are at " + unsent->string() +
               " and could not be moved to Downloads: " + plainly(std::current_exception()));
    onMain([](DomainKeeper& m) {
      if (m.announce)
        m.announce("Some files had not been sent yet",
                   "They are safe on this computer. Open Trov's log to see where.");
    });
    return;
  }
  if (!kept) return;
  log_.write(Format::count(kept->files, "file") + " (" + Format::bytes(kept->bytes) +
             ") had not been sent when the trov came out of the file manager (" + why +
             "); they are in " + kept->folder.string());
  onMain([kept = *kept](DomainKeeper& m) {
    if (m.announce) m.announce("Some files had not been sent yet", kept.sentence());
    m.lastRescue.set(kept);
  });
}

void DomainKeeper::takeAway() {
  const auto folder = SharedStore::folder();
  SharedStore::clear(folder);
  for (const auto& domain : ours()) {
    remove(domain, "this computer signed out");
    log_.write("Took the file-manager mount " + domain.displayName + " away");
  }
  // Without this mounted() would keep answering with the domain of the last bring after signing
  // out.
  current_.reset();
  setReason(std::nullopt);
  SharedLevelStore::clear(folder);
  AnchorMemory::forget(folder);
  shown_ = awaiting_ = awaitingStart_ = hostWanted_ = false;
  // Both fields change in one effect, so the main queue does not see the mount off with an old
  // measure of held space beside it.
  onMain([](DomainKeeper& m) {
    m.held.set(std::nullopt);
    m.state.set(State::off());
  });
}

// ---- bringing the domain in ------------------------------------------------------------

void DomainKeeper::bring(const std::optional<SharedConnection>& connection,
                         const std::shared_ptr<TrovAPI>& api, std::stop_token stop) {
  // Comes before the test for a connection, so even a bring that has nothing to put in lifts an
  // earlier unreachable mark.
  reachable();
  if (!connection || !api) {
    log_.write("Nothing to put in the file manager yet; leaving it as it is");
    return;
  }
  setState(State::working());
  const auto fail = [this](const Failure& f) {
    log_.write("Could not put the trov in the file manager: " + f.message + " [" + f.domain + " " +
               std::to_string(f.code) + "]");
    setState(State::failed(f.message));
  };

  TrovItem root;
  try {
    root = api->item(connection->rootPath, stop);
  } catch (const Cancelled&) {
    // Rethrown ahead of the general handlers, so that run drops the job quietly; otherwise a
    // shutdown would be shown as a failed bring.
    throw;
  } catch (const TrovAPIError& e) {
    // For the empty root path, 404 or 405 means the server does not know the request, since the
    // root itself cannot be missing. For a path such as "a/b" a 404 may just mean that the folder
    // is gone, so that goes through the ordinary failure.
    if (e.kind() == TrovAPIError::Kind::server && (e.status() == 404 || e.status() == 405) &&
        connection->rootPath.empty()) {
      setState(State::failed(
          "The server needs updating before the trov can appear in the file manager."));
      return;
    }
    fail(failureOf(std::current_exception(), connection->displayName()));
    return;
  } catch (...) {
    fail(failureOf(std::current_exception(), connection->displayName()));
    return;
  }
  if (!root.isDir) {
    setState(State::failed(connection->rootPath + " is a file, not a folder."));
    return;
  }

  std::optional<WhoAmI> who;
  try {
    who = api->whoami(stop);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    // Without an answer the connection's own name and level stand.
  }
  SharedConnection published = *connection;
  if (who) {
    // "Trov" is treated as a name nobody chose: the server's name replaces it, while any other
    // name in the connection is kept.
    if (connection->clientName == "Trov" && !who->client.empty())
      published.clientName = who->client;
    // Tested before anything is stored or removed, so a level of 1 stops here with an existing
    // mount and its files untouched, though the state shows the failure. Level 2 and above go on.
    if (who->level < 2) {
      log_.write("The trov says this person is " + who->levelLabel +
                 "; leaving the file-manager mount alone");
      setState(State::failed("Needs Download access; yours is " + who->levelLabel + "."));
      return;
    }
    published.level = who->level;
  }
  published.rootID = root.id;

  const ProviderDomain domain{.identifier = published.domainIdentifier(bundleID_),
                              .displayName = published.displayName()};
  const auto folder = SharedStore::folder();
  // Has to be read before the write below replaces it, since the stored connection is the one
  // record here of which folders the existing mount was set up for.
  const auto stored = SharedStore::read(folder);
  // The identifier can be the same while the folders differ. The old registration is then removed,
  // with its unsent files rescued, so that the add below sets the domain up anew.
  if (stored && stored->shownFolders() != published.shownFolders()) {
    if (auto same = registered(domain.identifier)) {
      remove(*same, "to show a different set of folders");
      log_.write("Set the file-manager mount up again for a different set of folders");
    }
  }
  // Written before the domain is added, so the extension finds its connection when the file
  // manager first calls on it. If it cannot be written, no domain is added and older ones stay.
  if (!SharedStore::write(published, folder)) {
    setState(State::failed(
        "Could not write what the file-manager extension needs. This build has no app group."));
    return;
  }
  for (const auto& old : ours()) {
    // The same trov brought again keeps its registration; removing it here would needlessly take
    // its local files out of the file manager.
    if (old.identifier == domain.identifier) continue;
    remove(old, "it is being replaced by " + domain.displayName);
    log_.write("Took the old file-manager mount " + old.displayName + " away");
  }
  try {
    domains_->add(domain);
  } catch (...) {
    fail(failureOf(std::current_exception(), domain.displayName));
    return;
  }
  // From here mounted() answers with this domain; a bring that failed earlier leaves current_ as
  // it was.
  current_ = domain;
  const auto path = visiblePath(domain);
  const auto now = registered(domain.identifier);
  const auto flag = [&](bool set) { return now && set ? "true" : "false"; };
  log_.write("The trov is in the file manager as " + domain.displayName + " [enabled " +
             flag(now && now->userEnabled) + ", disconnected " + flag(now && now->isDisconnected) +
             ", at " + (path ? path->string() : std::string("nowhere yet")) + "]");
  // Returns without waiting: a domain that is switched off will not be shown however long the
  // worker waits.
  if (now && !now->userEnabled) {
    setState(State::needsPermission());
    return;
  }
  if (now && now->isDisconnected) reachable();
  // Holds the worker for up to showWait_, ten seconds by default, so operations asked meanwhile
  // run after it.
  const State shown = shownState(domain, showWait_, stop);
  if (shown.kind == State::Kind::failed) log_.write(shown.failure);
  setState(shown);
}

std::string DomainKeeper::notShownBecause(const ProviderDomain& domain) const {
  if (whyNotShown_)
    if (auto why = whyNotShown_(domain.identifier)) return *why;
  return "Could not show the trov in the file manager: TrovFinder did not mount it.";
}

// With a wait of zero this looks once and answers at once; with 10,000 ms it looks about every 100
// ms until the time is up. The path is read once at the start, so a domain without a folder then
// uses up the whole wait and fails.
FinderMount::State DomainKeeper::shownState(const ProviderDomain& domain,
                                            std::chrono::milliseconds wait, std::stop_token stop) {
  const auto path = visiblePath(domain);
  if (!shownAt_) return State::on(path);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!(path && shownAt_(*path))) {
    if (std::chrono::steady_clock::now() >= until) return State::failed(notShownBecause(domain));
    // The host mounts within moments of being told; look again shortly.
    std::mutex idle;
    std::unique_lock hold(idle);
    // Nobody notifies this condition variable and its predicate is always false: it serves as a
    // sleep that a stop request cuts short, which keeps the destructor's join from waiting out the
    // full time.
    std::condition_variable_any().wait_for(hold, stop, std::chrono::milliseconds(100),
                                           [] { return false; });
    if (stop.stop_requested()) throw Cancelled();
  }
  return State::on(path);
}

// Tells a mount that has just vanished from every other change in the table. Only a domain that
// was on, is still enabled, has a folder and no longer shows there begins a wait; anything else,
// such as the mount coming back, is a plain reading of the state.
void DomainKeeper::follow() {
  const auto domain = mounted();
  const auto now = domain ? registered(domain->identifier) : std::nullopt;
  const auto path = domain ? visiblePath(*domain) : std::nullopt;
  const bool wasShown = shown_ && !awaiting_;
  if (!shownAt_ || !now || !now->userEnabled || !path || !wasShown || shownAt_(*path)) {
    readState({}, {});
    return;
  }
  // It was shown and is gone: the host mounts it again on its own, and has
  // the while a bring gives it before this says that it failed.
  awaitShowing();
}

void DomainKeeper::awaitShowing() {
  setState(State::working());
  // Set after setState, which clears it. While it is true, readState leaves the working state
  // alone as long as the folder does not show.
  awaiting_ = true;
  // The number tells waits apart. If the mount goes (1), returns and goes again (2), the late look
  // of the first finds following_ at 2 and gives up, so the second keeps its full time. The timer
  // is set on the main queue, and the look itself goes back to the worker, which owns these flags.
  onMain([generation = ++following_](DomainKeeper& m) {
    m.lookAgain_ = m.queue_.schedule(toDuration(m.showWait_), [&m, generation] {
      m.enqueue([&m, generation](std::stop_token) {
        if (!m.awaiting_ || m.following_ != generation) return;
        // Cleared before reading, since readState would otherwise return early and the state would
        // stay at working instead of telling the failure.
        m.awaiting_ = false;
        m.readState({}, {});
      });
    });
  });
}

void DomainKeeper::checkHost() {
  // Whatever the state shows: a host can end after its mount has gone (the
  // state then says why it is not shown), and only a new host mounts it
  // again. Only with no enabled domain of ours is there nothing to show.
  if (!hostWanted_) {
    // The count of restarts belongs to one stretch of wanting a host; the next stretch starts
    // again from the shortest pause.
    restarts_ = checksToSkip_ = 0;
    return;
  }
  // A host this keeper started has its time to show the domain; that decides.
  if (awaitingStart_) return;
  if (checksToSkip_ > 0) {
    --checksToSkip_;
    return;
  }
  // The call itself starts the host if none runs. False means that there was nothing to start,
  // which ends the row of restarts and resets the back-off.
  if (!keepHostRunning_()) {
    restarts_ = 0;
    return;
  }
  // A host that keeps ending is started ever less often, on the back-off a
  // failing mount is tried again on: 2 s, 4 s, … at most a minute apart.
  ++restarts_;
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
      Seconds(RetryPolicy{}.pause(restarts_)));
  // At least 1, because an interval of zero would divide by zero in the next line.
  const auto every = std::max<std::int64_t>(hostCheckEvery_.count(), 1);
  // Rounds the pause up to whole checks, less the one that does the asking. With a check every
  // 2,000 ms, a pause of 2,000 ms skips none, 4,000 ms skips one and 60,000 ms skips 29. Counting
  // down begins after the wait for the started host is over.
  checksToSkip_ = static_cast<int>((pause.count() + every - 1) / every) - 1;
  log_.write("TrovFinder had stopped; started it again");
  awaitShowing();
  // After awaitShowing, whose setState clears it. It holds back further checks until a state is
  // set, so a host that is still starting is not started twice.
  awaitingStart_ = true;
}

// Takes the registry as the truth for the reason and the state. With a zero wait it is one look
// that does not block on the host.
void DomainKeeper::readState(std::chrono::milliseconds wait, std::stop_token stop) {
  const auto domain = mounted();
  if (!domain) {
    shown_ = awaiting_ = awaitingStart_ = hostWanted_ = false;
    onMain([](DomainKeeper& m) {
      if (m.state.get() != State::off()) m.state.set(State::off());
    });
    return;
  }
  const auto now = registered(domain->identifier);
  // A known reason is kept; the general sentence serves a domain that was already disconnected
  // when this keeper first read it.
  if (now && now->isDisconnected)
    setReason(reason_.value_or("the trov could not be reached"));
  else
    setReason(std::nullopt);
  // A domain missing from the registry, or a registry that could not be read, leaves the last
  // state standing.
  if (!now) return;
  if (!now->userEnabled) return setState(State::needsPermission());
  const auto path = visiblePath(*domain);
  // Gone a moment ago: the host's time to mount it again is not over yet.
  if (awaiting_ && shownAt_ && !(path && shownAt_(*path))) return;
  setState(shownState(*domain, wait, stop));
}

// ---- held space -------------------------------------------------------------------------

std::vector<FinderMount::Materialised> DomainKeeper::listMaterialised(
    const ProviderDomain& domain) {
  std::vector<Materialised> out;
  std::string page = DomainManager::firstPage;
  for (int read = 0; read < mostPages; ++read) {
    MaterialisedPage answer;
    try {
      answer = domains_->materialised(domain.identifier, page, pageSize);
    } catch (...) {
      break;  // what was read before the failure stands
    }
    for (auto& item : answer.items)
      if (item.documentSize)
        out.push_back({std::move(item.identifier), std::move(item.filename), *item.documentSize});
    if (!answer.next) break;
    page = *answer.next;
  }
  return out;
}

void DomainKeeper::measureNow() {
  // None means there is no mount to measure, which differs from a mount holding nothing: that
  // gives 0 bytes in 0 files.
  std::optional<Held> now;
  if (const auto domain = mounted()) {
    const auto items = listMaterialised(*domain);
    now =
        Held{std::accumulate(items.begin(), items.end(), std::int64_t{0},
                             [](std::int64_t sum, const Materialised& m) { return sum + m.bytes; }),
             static_cast<std::int64_t>(items.size())};
  }
  onMain([now](DomainKeeper& m) { m.held.set(now); });
}

// ---- the operations ----------------------------------------------------------------------

void DomainKeeper::apply(const MountPlan& plan, const std::optional<SharedConnection>& connection,
                         std::shared_ptr<TrovAPI> api, std::function<void()> done) {
  enqueue([this, plan, connection, api = std::move(api), done](std::stop_token stop) {
    switch (plan.kind) {
      case MountPlan::Kind::leaveAlone:
        log_.write("Left the trov in the file manager as it is: " + plan.why);
        readState({}, {});
        break;
      case MountPlan::Kind::disconnect:
        unreachable(plan.why);
        break;
      case MountPlan::Kind::takeAway:
        takeAway();
        break;
      case MountPlan::Kind::bring:
        bring(connection, api, stop);
        break;
    }
    // Posted after the effects of the work itself, so done finds the state already published. It
    // also follows a failed operation, and is left out when Cancelled ends the job.
    onMain([done](DomainKeeper&) {
      if (done) done();
    });
  });
}

void DomainKeeper::makeReachable(std::function<void(bool)> done) {
  enqueue([this, done](std::stop_token) {
    const bool now = reachable();
    onMain([done, now](DomainKeeper&) {
      if (done) done(now);
    });
  });
}

void DomainKeeper::signalChanges(std::function<void()> done) {
  // Reads the published state, which belongs to the main queue, so it is asked here and not in the
  // job. When the mount is not on, done is called before this method returns.
  if (state.get().kind != State::Kind::on) {
    if (done) done();
    return;
  }
  enqueue([this, done](std::stop_token) {
    if (const auto domain = mounted()) {
      try {
        domains_->signalWorkingSet(domain->identifier);
      } catch (...) {
        log_.write("Could not ask the file manager to check for changes: " +
                   plainly(std::current_exception()));
      }
    }
    onMain([done](DomainKeeper&) {
      if (done) done();
    });
  });
}

void DomainKeeper::retryStopped(bool quietly, std::function<void()> done) {
  enqueue([this, quietly, done](std::stop_token) {
    if (const auto domain = mounted()) {
      // Each failure is dropped: the next signal is worth sending anyway.
      for (const auto code : stoppedOn) {
        try {
          domains_->signalErrorResolved(domain->identifier, static_cast<std::int64_t>(code));
        } catch (...) {
        }
      }
      try {
        domains_->signalWorkingSet(domain->identifier);
      } catch (...) {
      }
      if (!quietly) log_.write("Asked the file manager to send stopped changes again");
    }
    onMain([done](DomainKeeper&) {
      if (done) done();
    });
  });
}

void DomainKeeper::whereItSits(std::function<void(std::optional<std::filesystem::path>)> done) {
  enqueue([this, done](std::stop_token) {
    const auto domain = mounted();
    const auto path = domain ? visiblePath(*domain) : std::nullopt;
    onMain([done, path](DomainKeeper&) {
      if (done) done(path);
    });
  });
}

void DomainKeeper::measure(std::function<void()> done) {
  enqueue([this, done](std::stop_token) {
    measureNow();
    onMain([done](DomainKeeper&) {
      if (done) done();
    });
  });
}

// Lists everything before evicting, so that the pages do not shift underneath. If of two files of
// 3 MB and 5 MB the second is refused, freed holds 3 MB and the second one's name is in left.
void DomainKeeper::freeUp(std::function<void(LocalCache::Freed)> done) {
  enqueue([this, done](std::stop_token) {
    LocalCache::Freed freed;
    if (const auto domain = mounted()) {
      for (const auto& item : listMaterialised(*domain)) {
        try {
          domains_->evict(domain->identifier, item.id);
          freed.bytes += item.bytes;
        } catch (...) {
          freed.left.push_back(item.name);
        }
      }
      // Measured before done is posted, so the caller sees the new held space along with what was
      // freed.
      measureNow();
    }
    onMain([done, freed](DomainKeeper&) {
      if (done) done(freed);
    });
  });
}

void DomainKeeper::materialised(std::function<void(std::vector<Materialised>)> done) {
  enqueue([this, done](std::stop_token) {
    const auto domain = mounted();
    auto items = domain ? listMaterialised(*domain) : std::vector<Materialised>{};
    onMain([done, items = std::move(items)](DomainKeeper&) {
      if (done) done(items);
    });
  });
}

void DomainKeeper::refresh(std::function<void()> done) {
  enqueue([this, done](std::stop_token) {
    readState({}, {});
    onMain([done](DomainKeeper&) {
      if (done) done();
    });
  });
}

void DomainKeeper::reveal() {
  enqueue([this](std::stop_token) {
    const auto domain = mounted();
    const auto path = domain ? visiblePath(*domain) : std::nullopt;
    if (!path) return;
    onMain([path = *path](DomainKeeper& m) { m.workspace_.open(path.string()); });
  });
}

void DomainKeeper::show(const std::string& trovPath) {
  enqueue([this, trovPath](std::stop_token) {
    const auto domain = mounted();
    const auto root = domain ? visiblePath(*domain) : std::nullopt;
    if (!root) return;
    // A path read from a shared file: nothing outside the root, and nothing
    // but folders is opened.
    const auto item = below(*root, trovPath);
    if (!item) return;
    std::error_code ec;
    // For "a/b.txt" an existing file is revealed in its folder; if it is missing but "a" exists,
    // "a" is opened; if neither exists, nothing happens. The error-code forms make an unreadable
    // path count as missing instead of throwing.
    if (std::filesystem::exists(*item, ec)) {
      onMain([item = *item](DomainKeeper& m) { m.workspace_.reveal(item); });
    } else if (std::filesystem::is_directory(item->parent_path(), ec)) {
      onMain(
          [folder = item->parent_path()](DomainKeeper& m) { m.workspace_.open(folder.string()); });
    }
  });
}

void DomainKeeper::openExtensionSettings() {
  // Here the switch is the domain's own flag: pressing it switches the
  // domain on.
  enqueue([this](std::stop_token stop) {
    // A failed switch is logged and the state is read regardless, so what is shown follows the
    // registry and not the press. That reading may hold the worker for up to showWait_.
    if (const auto domain = mounted()) {
      try {
        domains_->setUserEnabled(domain->identifier, true);
      } catch (...) {
        log_.write("Could not switch the trov on in the file manager: " +
                   plainly(std::current_exception()));
      }
    }
    // The host mounts it now, or starts and then mounts it.
    readState(showWait_, stop);
  });
}

}  // namespace trov
