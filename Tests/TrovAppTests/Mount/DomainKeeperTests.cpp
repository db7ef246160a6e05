/*
 * Tests a keeper of the file-manager mount against fake domains, a fake service, a scripted clock
 * and a temporary home. A test hands a plan (bring, disconnect or take away) or a direct call to
 * the keeper, runs the manual queue until the callback arrives, then compares the published state,
 * the transfer log, the announcements and the calls that the fake domain manager recorded. The
 * later tests swap in a keeper whose callbacks say whether the mount is shown and whether its host
 * still runs. Bundle facts and the group container are set for the whole process, so a rig must be
 * set up before its keeper and taken down after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "Platform/Files.hpp"
#include "Support/FakeDomainManager.hpp"
#include "TrovApp/Mount/DomainKeeper.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovCore/Model/AnchorMemory.hpp"
#include "TrovCore/Model/SharedLevel.hpp"

namespace trov::test {
namespace {

// Makes missing parent folders first, because tests write into trees that do not exist yet, such
// as Trov/Jobs/a.txt below a fresh home.
void put(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, bytes);
}

// The identifier the keeper is expected to register for the default connection. The rig, the
// scripted failures and the expected call strings all key on it, so they must agree.
constexpr const char* ours = "example.trov.finder.trov";

// The root check and the answer to whoami, scripted.
class MountAPI final : public FakeTrovAPI {
 public:
  // A scripted error wins over the answer. Otherwise the path is echoed back with id 9, which the
  // first test expects to find in the written connection as its rootID.
  TrovItem item(const std::string& path, std::stop_token) override {
    if (rootError) std::rethrow_exception(rootError);
    TrovItem root;
    root.id = 9;
    root.path = path;
    root.isDir = rootIsDir;
    return root;
  }
  using FakeTrovAPI::item;
  // An empty answer stands for a service that cannot be reached, so a test gets the offline case
  // by resetting who.
  WhoAmI whoami(std::stop_token) override {
    if (!who) throw TrovAPIError::transport("offline");
    return *who;
  }

  // Null lets the root check answer. Once set, it is rethrown on each check until a test clears
  // it.
  std::exception_ptr rootError;
  // Set to false to make the root a file, which the bring must refuse.
  bool rootIsDir = true;
  std::optional<WhoAmI> who = WhoAmI{.client = "Acme", .level = 3, .levelLabel = "Editor"};
};

// A mount over fake domains, in a temporary home.
struct MountRig {
  // The facts go in before the group folder is asked for, and the keeper is made last, once both
  // are there. The folder is dereferenced unchecked, so this relies on the facts naming a group.
  MountRig() {
    BundleFacts facts;
    facts.identifier = "example.trov.mac";
    facts.group = std::string(BundleFacts::shippingGroup);
    facts.install();
    group = SharedStore::folder();
    std::filesystem::create_directories(*group);
    mount = std::make_unique<DomainKeeper>(options());
    mount->announce = [this](const std::string& title, const std::string& body) {
      announced.push_back(title + " | " + body);
    };
    // Tells the fake where our domain appears. The same path is what a successful bring reports in
    // its on state.
    domains->visible[ours] = home.path() / "Trov";
  }
  // The keeper goes first, while its facts still hold. The empty facts then replace the installed
  // ones, so nothing carries over to the next test.
  ~MountRig() {
    mount.reset();
    BundleFacts{}.install();
  }

  // A keeper over the rig's fakes, in the rig's home.
  DomainKeeper::Options options() {
    // Tests that need other callbacks take this value, fill in more fields and build a new keeper
    // from it. Such a keeper shares the same fakes, so it sees the domains an earlier one
    // registered.
    return {queue, log, domains, workspace, home.path() / "Downloads", "example.trov.mac"};
  }

  // An empty root path means the whole trov. The client name is deliberately Trov, so that a test
  // can tell it from the Acme that whoami gives.
  static SharedConnection connection(std::string rootPath = "") {
    SharedConnection c;
    c.server = "https://trov.example";
    c.token = "tok";
    c.clientName = "Trov";
    c.rootPath = std::move(rootPath);
    return c;
  }
  // Returns only after the plan has reported completion, so state and log can be read straight
  // away. The callback writes to a local, which is another reason not to return earlier.
  void apply(const MountPlan& plan, std::optional<SharedConnection> c = connection()) {
    bool done = false;
    mount->apply(plan, c, api, [&] { done = true; });
    queue.runUntil([&] { return done; });
  }
  // Does the same for any operation that takes a completion callback. The callback accepts any
  // arguments and drops them, so one helper serves refresh, measure, retryStopped and the rest.
  template <class Op>
  void wait(Op op) {
    bool done = false;
    op([&](auto&&...) { done = true; });
    queue.runUntil([&] { return done; });
  }
  // Reads the log back as bare messages: each line is cut just after its first double space, so
  // expectations need not know what stands before the message. A log that does not exist yet gives
  // no lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(home.path() / "transfer.log").value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }
  // Puts a domain straight into the fake's list, as if an earlier run had left it. This is no call
  // to the manager, so it does not show up among the recorded calls.
  void registerDomain(const std::string& id, const std::string& name) {
    domains->registered.push_back({.identifier = id, .displayName = name});
  }

  // Member order matters from here on: the container and the log take their paths from home, and
  // the queue takes the clock. Being declared last, the keeper would be destroyed before
  // everything it was given.
  TempDir home;
  ScopedVariable container{"TROV_GROUP_CONTAINER", (home.path() / "group").string()};
  std::optional<std::filesystem::path> group;
  ManualClock clock;
  ManualMainQueue queue{clock};
  TransferLog log{home.path() / "transfer.log", TransferLog::standardMaxBytes, clock};
  std::shared_ptr<FakeDomainManager> domains = std::make_shared<FakeDomainManager>();
  std::shared_ptr<MountAPI> api = std::make_shared<MountAPI>();
  FakeWorkspace workspace;
  std::vector<std::string> announced;
  std::unique_ptr<DomainKeeper> mount;
};

// Each test gets a rig of its own through inheritance. The tests that loop over cases build a
// further rig for each row, so that no row sees another's domains or log.
class MountTest : public ::testing::Test, public MountRig {};

TEST_F(MountTest, BringWritesTheConnectionFirstAndReplacesOldDomainsBeforeAdding) {
  registerDomain("example.trov.finder.0badf00d", "Acme (Old)");
  registerDomain("other.app.finder.trov", "Someone else");
  // Each add or remove is noted together with whether the connection could already be read at that
  // moment. That is how the test proves the order, which the end result alone would not show.
  std::vector<std::string> seen;
  domains->onCall = [&](const std::string& call) {
    if (call.rfind("remove", 0) == 0 || call.rfind("add", 0) == 0)
      seen.push_back(call + (SharedStore::read(group) ? " after write" : " before write"));
  };
  apply(MountPlan::bring());

  // Only the old domain with our prefix is removed. The one from other.app must not appear here,
  // although it was registered too.
  EXPECT_EQ(seen, (std::vector<std::string>{"remove example.trov.finder.0badf00d after write",
                                            std::string("add ") + ours + " after write"}));
  const auto written = SharedStore::read(group);
  ASSERT_TRUE(written);
  // The connection came in as Trov; the written name, level 3 and label come from whoami, and the
  // root id from the root check.
  EXPECT_EQ(written->clientName, "Acme") << "the service names a client called Trov";
  EXPECT_EQ(written->level, 3);
  EXPECT_EQ(written->rootID, 9);
  EXPECT_EQ(mount->state.get(), FinderMount::State::on(home.path() / "Trov"));
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "Took the old file-manager mount Acme (Old) away"),
            l.end());
  EXPECT_EQ(l.back(),
            "The trov is in the file manager as Acme [enabled true, disconnected false, at " +
                (home.path() / "Trov").string() + "]");
  EXPECT_EQ(domains->registered.size(), 2u) << "someone else's domain stays";
}

// Trov brings its domain in at every start; the one left registered by the
// last run is kept, not refused as another copy's.
TEST_F(MountTest, BringAtTheNextStartKeepsTheDomainOfTheLastRun) {
  apply(MountPlan::bring());
  ASSERT_EQ(mount->state.get(), FinderMount::State::on(home.path() / "Trov"));
  // The fake domain list outlives the first keeper, which is what makes this a second start: the
  // new keeper finds our domain already registered and must end with one domain, not two.
  mount = std::make_unique<DomainKeeper>(options());
  apply(MountPlan::bring());
  EXPECT_EQ(mount->state.get(), FinderMount::State::on(home.path() / "Trov"));
  EXPECT_EQ(domains->registered.size(), 1u);
  EXPECT_EQ(lines().back(),
            "The trov is in the file manager as Acme [enabled true, disconnected false, at " +
                (home.path() / "Trov").string() + "]");
}

// One row of the failure table: setUp changes a fresh rig before the bring, and the other two
// fields say what the state and the log must show.
struct BringCase {
  const char* name;
  std::function<void(MountRig&)> setUp;
  std::string failure;                // empty: the bring succeeds
  std::optional<std::string> logged;  // a line that starts so; none: no failure line
};

TEST_F(MountTest, BringFailureTable) {
  // Some failures are shown in the state but leave no failure line in the log, as with the 404 and
  // the file for a root; others need both. Each row therefore states the two separately.
  const std::vector<BringCase> cases = {
      {"404 with the whole trov",
       [](MountRig& t) { t.api->rootError = std::make_exception_ptr(TrovAPIError::server(404)); },
       "The server needs updating before the trov can appear in the file manager.", std::nullopt},
      {"405 below a root folder",
       [](MountRig& t) {
         t.api->rootError = std::make_exception_ptr(TrovAPIError::server(405, "Not here."));
       },
       "Not here.", "Could not put the trov in the file manager: Not here. ["},
      {"a file for a root", [](MountRig& t) { t.api->rootIsDir = false; },
       "Jobs is a file, not a folder.", std::nullopt},
      {"access below download",
       [](MountRig& t) { t.api->who->level = 1, t.api->who->levelLabel = "Upload only"; },
       "Needs Download access; yours is Upload only.",
       "The trov says this person is Upload only; leaving the file-manager mount alone"},
      {"level 2 is enough", [](MountRig& t) { t.api->who->level = 2; }, "", std::nullopt},
      {"whoami fails: the connection's own level stands, even 0",
       [](MountRig& t) { t.api->who.reset(); }, "", std::nullopt},
      {"no app group",
       [](MountRig&) {
         BundleFacts facts;
         facts.identifier = "example.trov.mac";
         facts.install();
       },
       "Could not write what the file-manager extension needs. This build has no app group.",
       std::nullopt},
      {"add refused",
       [](MountRig& t) {
         t.domains->failures.emplace(
             "add", ProviderError::fileProvider(ProviderError::Code::cannotSynchronize, "No."));
       },
       "No.", "Could not put the trov in the file manager: No. [NSFileProviderErrorDomain -2005]"},
      {"registered by another copy",
       [](MountRig& t) {
         t.domains->registered.push_back({.identifier = ours, .displayName = "Acme (Jobs)"});
         t.domains->failures.emplace(
             "add", ProviderError(std::string(ProviderError::cocoaDomain), 516, "Exists."));
       },
       "Another copy of Trov already has Acme (Jobs) in the file manager. Quit it and try again.",
       "Could not put the trov in the file manager: Another copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so scripted errors and registered domains end with the row. The
    // fixture's own rig is not used in this test.
    MountRig t;
    // The 404 row is the whole trov; the others show a folder.
    const std::string root = std::string(c.name).find("whole") != std::string::npos ? "" : "Jobs";
    // Computes the identifier the way the keeper's connection does, from the row's root and the
    // bundle identifier, so the fake has a visible folder for exactly that domain.
    SharedConnection named;
    named.rootPath = root;
    t.domains->visible[named.domainIdentifier("example.trov.mac")] = t.home.path() / "Trov";
    // Runs after the rig is complete and before the bring, so a row may replace anything, even the
    // installed bundle facts.
    c.setUp(t);
    t.apply(MountPlan::bring(), connection(root));
    const auto state = t.mount->state.get();
    if (c.failure.empty()) {
      EXPECT_EQ(state.kind, FinderMount::State::Kind::on);
    } else {
      EXPECT_EQ(state, FinderMount::State::failed(c.failure));
    }
    const auto l = t.lines();
    // Looks only for the two openings a failure line can have in this table, so ordinary lines of
    // a bring are passed over.
    const auto failureLine = std::find_if(l.begin(), l.end(), [&](const std::string& line) {
      return line.rfind("Could not put", 0) == 0 || line.rfind("The trov says", 0) == 0;
    });
    if (c.logged) {
      // Must stop the test here, since the next line dereferences the iterator.
      ASSERT_NE(failureLine, l.end());
      EXPECT_EQ(failureLine->rfind(*c.logged, 0), 0u) << *failureLine;
    } else {
      // The message is evaluated only if the expectation fails, and then the iterator points at a
      // real line, so the dereference is sound.
      EXPECT_EQ(failureLine, l.end()) << *failureLine;
    }
  }
}

TEST_F(MountTest, ChangedShownFoldersSetTheSameDomainUpAgain) {
  apply(MountPlan::bring());
  // Drops the calls of the first bring. The counts below then run over both later brings: 0
  // removes after the unchanged one, 1 after the folders change.
  domains->calls.clear();
  apply(MountPlan::bring());
  EXPECT_EQ(std::count(domains->calls.begin(), domains->calls.end(), std::string("remove ") + ours),
            0);

  auto some = connection();
  some.folders = std::vector<std::string>{"A"};
  apply(MountPlan::bring(), some);
  EXPECT_EQ(std::count(domains->calls.begin(), domains->calls.end(), std::string("remove ") + ours),
            1);
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "Set the file-manager mount up again for a different set of folders"),
            l.end());
  EXPECT_EQ(mount->state.get().kind, FinderMount::State::Kind::on);
}

TEST_F(MountTest, UnreachableIsAnnouncedOnceUntilReachableAgain) {
  // Nothing mounted: nothing happens at all.
  apply(MountPlan::disconnect("offline"));
  EXPECT_TRUE(lines().empty());

  // From here the same reason may arrive repeatedly. The second disconnect updates the stored
  // reason to the newer text but must not announce again.
  apply(MountPlan::bring());
  apply(MountPlan::disconnect("offline"));
  apply(MountPlan::disconnect("still offline"));
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(mount->disconnectedReason.get(), "still offline");

  std::optional<bool> reached;
  mount->makeReachable([&](bool now) { reached = now; });
  queue.runUntil([&] { return reached.has_value(); });
  EXPECT_EQ(reached, true);
  EXPECT_FALSE(mount->disconnectedReason.get());
  // Being reachable in between ended the first outage, so this one is announced anew and the total
  // goes from 1 to 2.
  apply(MountPlan::disconnect("offline"));
  EXPECT_EQ(announced.size(), 2u);
  const auto l = lines();
  // The match is on the whole line, so the second call's "still offline" is not counted; the two
  // hits are the first disconnect and the one after the trov was reachable again.
  EXPECT_EQ(
      std::count(l.begin(), l.end(),
                 "Told the file manager the trov cannot be reached: offline. Nothing was removed."),
      2);
  EXPECT_EQ(std::count(l.begin(), l.end(), "The trov is reachable again"), 1);

  // Connected and no reason: makeReachable does nothing.
  wait([&](auto done) { mount->makeReachable(done); });
  // The call above ended the outage, so the record is cleared to leave only what the next call
  // does, which must be no reconnect.
  domains->calls.clear();
  wait([&](auto done) { mount->makeReachable(done); });
  EXPECT_EQ(
      std::count(domains->calls.begin(), domains->calls.end(), std::string("reconnect ") + ours),
      0);

  // Disconnected by someone else: refresh gives the usual reason.
  domains->registered[0].isDisconnected = true;
  wait([&](auto done) { mount->refresh(done); });
  EXPECT_EQ(mount->disconnectedReason.get(), "the trov could not be reached");
}

TEST_F(MountTest, TakeAwayRemovesConnectionDomainsAndFilesAndRescuesUnsent) {
  registerDomain("example.trov.finder.aaaaaaaa", "Acme (A)");
  registerDomain("example.trov.finder.bbbbbbbb", "Acme (B)");
  const auto unsent = home.path() / "unsent";
  // Four bytes, which the log line below must report as "1 file (4 bytes)". Only domain B has
  // unsent files, so only B causes a rescue.
  put(unsent / "draft.txt", "four");
  domains->unsent["example.trov.finder.bbbbbbbb"] = unsent;
  ASSERT_TRUE(SharedStore::write(connection(), group));
  ASSERT_TRUE(SharedLevelStore::write(SharedLevel{}, group));
  put(*group / "anchor.json", "{}");
  // A stale measurement, there to show that taking the mount away clears it.
  mount->held.set(FinderMount::Held{1, 1});

  apply(MountPlan::takeAway());

  EXPECT_FALSE(std::filesystem::exists(*group / "connection.json"));
  EXPECT_FALSE(std::filesystem::exists(*group / "level.json"));
  EXPECT_FALSE(std::filesystem::exists(*group / "anchor.json"));
  EXPECT_TRUE(domains->registered.empty());
  EXPECT_EQ(mount->state.get(), FinderMount::State::off());
  EXPECT_FALSE(mount->held.get());
  const auto l = lines();
  ASSERT_GE(l.size(), 3u);
  // The order of lines is part of the expectation: A is gone, then B's unsent file is reported as
  // rescued, and only then is B reported gone.
  EXPECT_EQ(l[0], "Took the file-manager mount Acme (A) away");
  // Compared as a prefix up to the Downloads folder, so the rest of the sentence after that path
  // is left open.
  EXPECT_EQ(
      l[1].rfind("1 file (4 bytes) had not been sent when the trov came out of the file manager "
                 "(this computer signed out); they are in " +
                     (home.path() / "Downloads").string(),
                 0),
      0u)
      << l[1];
  EXPECT_EQ(l[2], "Took the file-manager mount Acme (B) away");
  ASSERT_TRUE(mount->lastRescue.get());
  EXPECT_EQ(mount->lastRescue.get()->files, 1);
  // Two domains were taken away but one announcement is made, for the one that had something to
  // rescue.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0],
            "Some files had not been sent yet | " + mount->lastRescue.get()->sentence());
}

TEST_F(MountTest, HeldSpaceIsReadPageByPageAndFreedOneByOne) {
  // Nothing mounted: held is none.
  mount->held.set(FinderMount::Held{5, 5});
  wait([&](auto done) { mount->measure(done); });
  EXPECT_FALSE(mount->held.get());

  registerDomain(ours, "Acme");
  // Two pages. The folder has no size and must not count, so the first page adds up to 10 bytes in
  // 1 file.
  domains->held[ours] = {{{"1", "a.jpg", 10}, {"2", "Folder", std::nullopt}}, {{"3", "b.jpg", 20}}};
  // Pages are numbered from 0 in the call, so this fails the second page, the one with b.jpg.
  domains->failures.emplace(std::string("page ") + ours + " 1",
                            ProviderError::fileProvider(ProviderError::Code::cannotSynchronize));
  wait([&](auto done) { mount->measure(done); });
  EXPECT_EQ(mount->held.get(), (FinderMount::Held{10, 1})) << "page 1 stands when page 2 fails";

  domains->failures.clear();
  // One page with 10 + 20 + 40 = 70 bytes. With item 2 refusing to go, 10 + 40 = 50 are freed and
  // b.jpg is left, so held becomes 20 bytes in 1 file.
  domains->held[ours] = {{{"1", "a.jpg", 10}, {"2", "b.jpg", 20}, {"3", "c.jpg", 40}}};
  domains->failures.emplace(std::string("evict ") + ours + " 2",
                            ProviderError::fileProvider(ProviderError::Code::noSuchItem));
  LocalCache::Freed freed;
  bool done = false;
  // Written out instead of using the wait helper, because the result passed to the callback is
  // needed here.
  mount->freeUp([&](LocalCache::Freed f) {
    freed = f;
    done = true;
  });
  queue.runUntil([&] { return done; });
  EXPECT_EQ(freed.bytes, 50);
  EXPECT_EQ(freed.left, std::vector<std::string>{"b.jpg"});
  EXPECT_EQ(mount->held.get(), (FinderMount::Held{20, 1}));
}

TEST_F(MountTest, SignalsRetriesAndShowing) {
  // Not on: no signal.
  wait([&](auto done) { mount->signalChanges(done); });
  EXPECT_TRUE(domains->callsSnapshot().empty());

  apply(MountPlan::bring());
  domains->calls.clear();
  wait([&](auto done) { mount->retryStopped(true, done); });
  wait([&](auto done) { mount->retryStopped(false, done); });
  const std::string id = ours;
  // The calls one retry makes, in order: an error code resolved each time, then a single signal at
  // the end. A signal sent earlier would fail the comparison.
  const std::vector<std::string> five = {"resolved " + id + " -1004", "resolved " + id + " -2005",
                                         "resolved " + id + " -1000", "resolved " + id + " -1003",
                                         "resolved " + id + " -1005", "signal " + id};
  std::vector<std::string> signals;
  for (const auto& call : domains->calls)
    if (call.rfind("resolved", 0) == 0 || call.rfind("signal", 0) == 0) signals.push_back(call);
  // Both values of the flag must make the same six calls; only the log differs, with one line for
  // the two retries.
  auto twice = five;
  twice.insert(twice.end(), five.begin(), five.end());
  EXPECT_EQ(signals, twice);
  const auto l = lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "Asked the file manager to send stopped changes again"),
            1);

  const auto root = home.path() / "Trov";
  put(root / "Jobs" / "a.txt", "x");
  // The four paths cover four outcomes: an existing file is revealed, a missing one opens its
  // folder Jobs instead, and the two that climb out of the root with ".." do nothing.
  for (const char* path : {"Jobs/a.txt", "Jobs/gone.txt", "../etc/passwd", "Jobs/../../x"})
    mount->show(path);
  mount->reveal();
  // Two openings are expected: Jobs for the missing file and the root for reveal.
  queue.runUntil([&] { return workspace.opened.size() == 2; });
  EXPECT_EQ(workspace.revealed, std::vector<std::filesystem::path>{root / "Jobs" / "a.txt"});
  EXPECT_EQ(workspace.opened, (std::vector<std::string>{(root / "Jobs").string(), root.string()}));
}

// Where the host really shows the domain: a registered, enabled domain is on
// only while something is mounted at its folder; else the failure is the
// host's one sentence for it (or says the host did not mount it), and
// nothing signals it.
TEST_F(MountTest, ADomainIsOnOnlyWhereTheHostShowsIt) {
  bool shown = false;
  std::vector<std::filesystem::path> asked;
  std::optional<std::string> hostSays;
  auto o = options();
  o.shownAt = [&](const std::filesystem::path& folder) {
    asked.push_back(folder);
    return shown;
  };
  // No time to wait for the mount, so a folder that is not shown counts as failed within the same
  // call and the clock need not be moved.
  o.showWait = std::chrono::milliseconds(0);
  o.whyNotShown = [&](const std::string&) { return hostSays; };
  mount = std::make_unique<DomainKeeper>(o);

  apply(MountPlan::bring());
  // The sentence used while whyNotShown has nothing to offer. Once it returns one, that replaces
  // this text word for word.
  const std::string didNot =
      "Could not show the trov in the file manager: TrovFinder did not mount it.";
  EXPECT_EQ(mount->state.get(), FinderMount::State::failed(didNot));
  EXPECT_EQ(lines().back(), didNot);
  hostSays =
      "Could not show the trov in the file manager: failed to open /dev/fuse: Permission denied.";
  wait([&](auto done) { mount->refresh(done); });
  EXPECT_EQ(mount->state.get(), FinderMount::State::failed(*hostSays));
  EXPECT_EQ(asked.back(), home.path() / "Trov");
  domains->calls.clear();
  wait([&](auto done) { mount->signalChanges(done); });
  EXPECT_TRUE(domains->callsSnapshot().empty());

  // Nothing is brought in again: a refresh alone must notice the mount appear and, below,
  // disappear.
  shown = true;
  wait([&](auto done) { mount->refresh(done); });
  EXPECT_EQ(mount->state.get(), FinderMount::State::on(home.path() / "Trov"));
  shown = false;
  wait([&](auto done) { mount->refresh(done); });
  EXPECT_EQ(mount->state.get().kind, FinderMount::State::Kind::failed);

  // Switched off by the person: asking to switch it on, not a failure.
  domains->registered.front().userEnabled = false;
  wait([&](auto done) { mount->refresh(done); });
  EXPECT_EQ(mount->state.get(), FinderMount::State::needsPermission());
}

// A host that ended leaves its mount in the table, so the keeper asks after
// the host itself: one that runs is left alone, one that stopped is started
// again, logged, and the state waits for the new host; one that keeps
// stopping is started ever less often, on the back-off a failing mount is
// tried again on (2 s, 4 s, … at most a minute apart), and once one is
// found running again the next stop is met at once.
TEST_F(MountTest, AStoppedHostIsStartedAgainEverLessOftenWhileItKeepsStopping) {
  // Atomic because the keeper's worker calls keepHostRunning while the test changes these values.
  std::atomic<bool> runs = true;
  std::atomic<int> tick = 0;
  std::vector<int> startedAt;  // the worker's alone until the keeper is gone
  std::vector<FinderMount::State::Kind> kinds;
  auto o = options();
  o.shownAt = [](const std::filesystem::path&) { return true; };
  o.showWait = std::chrono::milliseconds(0);
  // Returns true only when it had to start the host. runs stays false afterwards, which plays a
  // host that stops again straight after each start.
  o.keepHostRunning = [&] {
    if (runs) return false;
    startedAt.push_back(tick);
    return true;
  };
  o.hostCheckEvery = std::chrono::seconds(2);
  mount = std::make_unique<DomainKeeper>(o);
  apply(MountPlan::bring());
  ASSERT_EQ(mount->state.get().kind, FinderMount::State::Kind::on);
  auto seen = mount->state.subscribe([&](const FinderMount::State& s) { kinds.push_back(s.kind); });
  // One tick is one host check of 2 s. The tick goes up before the clock moves, so a start is
  // recorded under the tick that led to it, and the refresh is waited for before the next.
  const auto checkUntil = [&](int last) {
    while (tick < last) {
      ++tick;
      queue.advance(std::chrono::seconds(2));
      wait([&](auto done) { mount->refresh(done); });
    }
  };

  checkUntil(3);
  runs = false;
  checkUntil(66);
  // The start at tick 65 is followed by a pause of 60 s, or 30 ticks, so the next check is at 95,
  // where the host is found running and the back-off starts over.
  runs = true;  // found running at the first check after the pause
  checkUntil(95);
  runs = false;
  checkUntil(97);
  // The callbacks capture locals of this test, while the keeper belongs to the fixture and would
  // outlive them, so it has to go first.
  mount.reset();

  // The gaps are 1, 2, 4, 8, 16 and 30 ticks, that is 2, 4, 8, 16, 32 and 60 s, the last capped
  // from 64. After the reset, 96 is met at once and 97 follows after 2 s again.
  EXPECT_EQ(startedAt, (std::vector<int>{4, 5, 7, 11, 19, 35, 65, 96, 97})) << "every host start";
  const auto l = lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "TrovFinder had stopped; started it again"), 9);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), FinderMount::State::Kind::working), kinds.end())
      << "the state waits for the new host";
  EXPECT_EQ(kinds.back(), FinderMount::State::Kind::on);
}

// The host is asked after whatever the state shows: also once the mount
// has gone and its time to come back is over (a host may end after its
// mount went), or when it never showed. Only with no enabled domain of
// ours (switched off, taken away) is no host started.
TEST_F(MountTest, AStoppedHostIsStartedAgainInEveryStateThatWantsOne) {
  // Each row brings the domain in, uses then to reach the state named in before, and ends the
  // host. started says whether exactly one new host is expected.
  const struct {
    const char* name;
    bool shownAtFirst;
    std::function<void(MountRig&, std::atomic<bool>& shown)> then;
    FinderMount::State::Kind before;
    bool started;
  } cases[] = {
      {"shown", true, [](MountRig&, std::atomic<bool>&) {}, FinderMount::State::Kind::on, true},
      {"never shown", false, [](MountRig&, std::atomic<bool>&) {}, FinderMount::State::Kind::failed,
       true},
      {"gone, and its time to come back over", true,
       [](MountRig& t, std::atomic<bool>& shown) {
         shown = false;
         t.wait([&](auto done) { t.mount->refresh(done); });
       },
       FinderMount::State::Kind::failed, true},
      {"switched off", true,
       [](MountRig& t, std::atomic<bool>&) {
         t.domains->registered.front().userEnabled = false;
         t.wait([&](auto done) { t.mount->refresh(done); });
       },
       FinderMount::State::Kind::needsPermission, false},
      {"taken away", true, [](MountRig& t, std::atomic<bool>&) { t.apply(MountPlan::takeAway()); },
       FinderMount::State::Kind::off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountRig t;
    // Declared after the rig, so these go out of scope before it does. That is why the keeper that
    // refers to them is dropped by hand further down.
    std::atomic<bool> shown = c.shownAtFirst;
    std::atomic<bool> runs = true;
    std::atomic<int> starts = 0;
    auto o = t.options();
    o.shownAt = [&](const std::filesystem::path&) { return shown.load(); };
    o.showWait = std::chrono::milliseconds(0);
    o.keepHostRunning = [&] {
      if (runs) return false;
      ++starts;
      return true;
    };
    o.hostCheckEvery = std::chrono::seconds(2);
    t.mount = std::make_unique<DomainKeeper>(o);
    t.apply(MountPlan::bring());
    c.then(t, shown);
    // Checks that the row really reached its state; otherwise a start, or none, would prove
    // nothing about it.
    ASSERT_EQ(t.mount->state.get().kind, c.before);

    runs = false;  // the host ends
    // Exactly one check period, so the host can be started once at most and the back-off plays no
    // part.
    t.queue.advance(std::chrono::seconds(2));
    t.wait([&](auto done) { t.mount->refresh(done); });
    // The keeper goes before the count is read, so no late start can change it, and before the
    // locals its callbacks use are destroyed.
    t.mount.reset();
    EXPECT_EQ(starts, c.started ? 1 : 0);
    const auto l = t.lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), "TrovFinder had stopped; started it again"),
              c.started ? 1 : 0);
  }
}

}  // namespace
}  // namespace trov::test
