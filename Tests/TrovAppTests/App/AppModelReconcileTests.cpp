/*
 * Checks two housekeeping jobs that compare this computer's records with the trov. One asks about
 * the items the file manager holds, by id, and only logs what it would report; the other drops
 * sync problems whose file is gone from both the trov and this computer. The scripted service
 * gives its answers as functions, so that an answer can also be an error, and the retry pauses
 * take no time. A test starts the model, sets up held items or problems, runs one job to its end
 * and compares exactly the log lines added meanwhile.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovCore/Model/AnchorMemory.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SharedSync.hpp"
#include "TrovCore/Model/SyncProblem.hpp"

namespace trov::test {
namespace {

// Pauses of the retries pass at once; each is kept.
class InstantSleeper : public Sleeper {
 public:
  // Returns at once, but a stop already requested still ends in Cancelled, so a cancelled retry
  // does not go on to another try.
  void sleep(Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) throw Cancelled();
    std::lock_guard lock(mutex);
    pauses.push_back(d);
  }
  std::mutex mutex;
  std::vector<Duration> pauses;
};

// The service's answers about items, by id and by path; each question is kept.
class ItemsAPI : public ScriptedAPI {
 public:
  using Answer = std::function<TrovItem()>;
  // The answer is chosen under the lock and run outside it, so it may take its time or throw
  // without holding up other questions. `byID` itself runs under the lock and must not call back
  // into this object, as the mutex is not recursive.
  TrovItem item(std::int64_t id, std::stop_token) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      askedIDs.push_back(id);
      answer = byID(id);
    }
    return answer();
  }
  TrovItem item(const std::string& path, std::stop_token) override {
    // Here choosing and running the answer both happen under the lock, so an answer by path must
    // not ask this object anything.
    std::lock_guard lock(mutex_);
    askedPaths.push_back(path);
    return byPath(path)();
  }
  std::optional<BinnedItem> binned(const std::string& path, std::stop_token) override {
    std::lock_guard lock(mutex_);
    return inBin(path);
  }

  // Unless a test says otherwise, the trov has nothing: ids and paths are gone and the bin is
  // empty.
  std::function<Answer(std::int64_t)> byID = [](std::int64_t) { return gone(); };
  std::function<Answer(const std::string&)> byPath = [](const std::string&) { return gone(); };
  std::function<std::optional<BinnedItem>(const std::string&)> inBin = [](const std::string&) {
    return std::optional<BinnedItem>();
  };
  // The tests read these lists without the lock, which is sound only after the job has called back
  // that it is done.
  std::vector<std::int64_t> askedIDs;
  std::vector<std::string> askedPaths;

  static Answer here(std::int64_t id, std::string name) {
    return [id, name] { return TrovItem{.id = id, .path = "Jobs/" + name, .name = name}; };
  }
  // A 404 is the answer that counts as gone; other statuses and transport errors say nothing about
  // whether the item exists.
  static Answer gone() {
    return []() -> TrovItem { throw TrovAPIError::server(404); };
  }
  static Answer failing(int status) {
    return [status]() -> TrovItem { throw TrovAPIError::server(status); };
  }
  static Answer down() {
    return []() -> TrovItem { throw TrovAPIError::transport("the network is down"); };
  }

 private:
  std::mutex mutex_;
};

struct ReconcileRig {
  ModelRig rig;
  std::shared_ptr<ItemsAPI> trov = std::make_shared<ItemsAPI>();
  InstantSleeper pauses;

  // The scripted API, the sleeper and the token have to be in place before start(), which is when
  // the model is made.
  explicit ReconcileRig(bool signedIn = true) {
    rig.api = trov;
    rig.sleeper = &pauses;
    rig.bundle.shortVersion = "5.0";
    if (signedIn) rig.process.environment["TROV_TOKEN"] = "token";
    std::filesystem::create_directories(rig.groupFolder());
  }
  AppModel& start() {
    AppModel& model = rig.start();
    // Lets the start's own server check finish first, so that it does not mix with the job under
    // test.
    rig.waitForCheck();
    return model;
  }
  // The log lines the operation wrote.
  std::vector<std::string> reconcile(bool askedByPerson) {
    return run([&](AppModel::Done done) {
      rig.model->housekeeping().reconcileWhatTheFinderHolds(askedByPerson, std::move(done));
    });
  }
  std::vector<std::string> dropStale() {
    return run([&](AppModel::Done done) {
      rig.model->housekeeping().dropProblemsTheTrovHasLetGo(std::move(done));
    });
  }
  // Notes the log's length, runs the queue until the job calls back, and returns the lines added
  // since. Anything else logged in that time is included, so a stray line fails an exact
  // comparison.
  std::vector<std::string> run(const std::function<void(AppModel::Done)>& operation) {
    const auto before = rig.logLines().size();
    bool finished = false;
    operation([&] { finished = true; });
    rig.queue.runUntil([&] { return finished; });
    EXPECT_TRUE(finished);
    const auto lines = rig.logLines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
  }
  // Adds to what is held already. Ids count up from `from`, and item 7 is named "f7.mov"; an
  // answer with that same name means not renamed.
  void hold(int count, int from = 1) {
    for (int i = 0; i < count; ++i)
      rig.finder->holding.push_back(
          {std::to_string(from + i), "f" + std::to_string(from + i) + ".mov", 10});
  }
  // An upload is begun and then stopped with a problem, both in the shared folder. The model
  // learns of it through refreshSync, without which its published list would lack the problem.
  void problem(const std::string& path) {
    const auto op = SyncOp::make(SyncOp::Kind::upload, path, 1, rig.clock.now());
    SharedSync::begin(op, SharedStore::folder());
    SharedSync::stop(op.id, SyncProblem{SyncOp::State::problem, "stuck"}, SharedStore::folder(),
                     rig.clock.now());
    rig.model->handOver().refreshSync();
  }
  // Reads the file in the group folder, so it shows what was really stored; no file gives no
  // value.
  std::optional<AnchorMemory::Kept> anchor() const {
    const auto text = readFile(rig.groupFolder() / AnchorMemory::fileName);
    if (!text) return std::nullopt;
    return json::decode<AnchorMemory::Kept>(json::parse(*text));
  }
};

std::string checking(int n) {
  return "Checking the " + std::to_string(n) +
         " thing(s) the file manager is holding against the trov";
}

TEST(AppModelReconcile, NothingHappensWithTheFinderOffOrSignedOut) {
  for (const bool signedIn : {false, true}) {
    ReconcileRig r(signedIn);
    AppSettings stored;
    // Exactly one of the two conditions is missing in each round, so each is shown to be enough on
    // its own to stop both jobs.
    stored.finderOn = !signedIn;  // signed out with the switch on; signed in with it off
    stored.finderChosen = true;
    r.rig.storeSettings(stored);
    r.start();
    r.hold(2);
    r.problem("Jobs/a.mov");
    EXPECT_TRUE(r.reconcile(true).empty());
    EXPECT_TRUE(r.dropStale().empty());
    EXPECT_FALSE(r.anchor());
    EXPECT_TRUE(r.trov->askedIDs.empty() && r.trov->askedPaths.empty());
  }
}

TEST(AppModelReconcile, EachVersionIsVouchedForBeforeAnyQuestionAndCheckedOnce) {
  ReconcileRig r;
  r.start();
  const Date first = r.rig.clock.now();
  // The version is recorded although nothing is held and nothing was asked. That is why the next
  // pass, with one item held, stays silent.
  EXPECT_TRUE(r.reconcile(false).empty()) << "no domain: no line";
  EXPECT_EQ(r.anchor(), (AnchorMemory::Kept{"5.0", first}));

  r.hold(1);
  EXPECT_TRUE(r.reconcile(false).empty()) << "this version was checked";
  EXPECT_TRUE(r.trov->askedIDs.empty());

  r.rig.clock.advance(std::chrono::hours(1));
  r.trov->byID = [](std::int64_t) { return ItemsAPI::here(1, "f1.mov"); };
  // A person's request goes past the record for this version, and the record then takes the new
  // time, one hour on.
  EXPECT_EQ(r.reconcile(true),
            (std::vector<std::string>{
                checking(1), "Everything the file manager is holding is still in the trov"}));
  EXPECT_EQ(r.anchor(), (AnchorMemory::Kept{"5.0", r.rig.clock.now()}));
}

// The rows place the limit on how much may be gone without fixing it exactly: 2 of 5 (40%) stops
// the pass, while 2 of 10 (20%) and 35 of 400 (under 9%) are reported. 4 of 4 is reported too, so
// a very small holding is not judged by its share.
TEST(AppModelReconcile, TheVerdicts) {
  using Answer = ItemsAPI::Answer;
  struct Case {
    std::string name;
    int held;
    std::function<Answer(std::int64_t)> answer;
    std::vector<std::string> lines;  // after the checking line
  };
  const auto goneAmong = [](std::set<std::int64_t> gone) {
    return [gone](std::int64_t id) {
      return gone.contains(id) ? ItemsAPI::gone()
                               : ItemsAPI::here(id, "f" + std::to_string(id) + ".mov");
    };
  };
  const auto summary = [](int gone, int renamed) {
    return "Would have told the file manager about " + std::to_string(gone) +
           " thing(s) that are not in the trov any more and " + std::to_string(renamed) +
           " renamed, but this build only looks";
  };
  // The summary gives the full 35, but only the first 20 are listed. The gone ids are the
  // multiples of 10 up to 350, so the list runs from 10 to 200.
  std::vector<std::string> twenty{summary(35, 0)};
  for (int id = 1; id <= 20; ++id) twenty.push_back("  would drop " + std::to_string(id * 10));

  const std::vector<Case> cases = {
      {"4 of 4 gone",
       4,
       goneAmong({1, 2, 3, 4}),
       {summary(4, 0), "  would drop 1", "  would drop 2", "  would drop 3", "  would drop 4"}},
      {"2 of 5 gone",
       5,
       goneAmong({2, 4}),
       {"Stopped checking what the file manager holds: the trov called 2 of 5 things gone in one "
        "pass, "
        "which is more than it should be; nothing was deleted"}},
      {"2 of 10 gone", 10, goneAmong({3, 7}), {summary(2, 0), "  would drop 3", "  would drop 7"}},
      {"a renamed item",
       3,
       [](std::int64_t id) {
         // Item 2 is held as "f2.mov" and comes back as "new.mov". Renamed items are counted in
         // the summary but get no line of their own.
         return ItemsAPI::here(id, id == 2 ? "new.mov" : "f" + std::to_string(id) + ".mov");
       },
       {summary(0, 1)}},
      {"one item the trov cannot be reached about",
       10,
       [](std::int64_t id) {
         // Item 2 is gone, yet it is not reported: one item without a clear answer spoils the
         // whole pass. The other nine are still asked about, which with three tries for item 6
         // makes 9 + 3 = 12 questions.
         return id == 6   ? ItemsAPI::down()
                : id == 2 ? ItemsAPI::gone()
                          : ItemsAPI::here(id, "f" + std::to_string(id) + ".mov");
       },
       {"Stopped checking what the file manager holds: the trov could not say what it has (" +
        std::string(TrovAPIError::transport("the network is down").errorDescription()) +
        "); nothing was changed"}},
      {"35 of 400 gone", 400,
       [](std::int64_t id) {
         return id % 10 == 0 && id <= 350 ? ItemsAPI::gone()
                                          : ItemsAPI::here(id, "f" + std::to_string(id) + ".mov");
       },
       twenty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcileRig r;
    r.start();
    r.hold(c.held);
    r.trov->byID = c.answer;
    auto expected = c.lines;
    expected.insert(expected.begin(), checking(c.held));
    EXPECT_EQ(r.reconcile(true), expected);
    EXPECT_EQ(r.trov->askedIDs.size(),
              static_cast<std::size_t>(c.held) + (c.name.starts_with("one item") ? 2 : 0))
        << "one question each, three tries for the unreachable one";
  }
}

TEST(AppModelReconcile, IdentifiersAndUnsentChanges) {
  ReconcileRig r;
  r.start();
  // A waiting upload of a.txt: its gone item is not reported.
  SharedSync::begin(SyncOp::make(SyncOp::Kind::upload, "Jobs/a.txt", 1, r.rig.clock.now()),
                    SharedStore::folder());
  r.rig.model->handOver().refreshSync();
  // Four things are held and the checking line says 4, but two questions go out. The root is asked
  // about as id 0; the bin and "photo" have no id to ask by. Item 12 is gone, but its upload is
  // still waiting, so it is not reported.
  r.rig.finder->holding = {
      {FileProviderItemIdentifier::rootContainer().rawValue(), "Trov", 0},
      {FileProviderItemIdentifier::trashContainer().rawValue(), "Bin", 0},
      {"photo", "x.jpg", 1},
      {"12", "a.txt", 1},
  };
  r.trov->byID = [](std::int64_t id) {
    return id == 0 ? ItemsAPI::here(0, "Trov") : ItemsAPI::gone();
  };
  EXPECT_EQ(r.reconcile(true),
            (std::vector<std::string>{
                checking(4), "Everything the file manager is holding is still in the trov"}));
  EXPECT_EQ(r.trov->askedIDs, (std::vector<std::int64_t>{0, 12}));
}

TEST(AppModelReconcile, AQuitStopsTheCheckBeforeTheNextQuestion) {
  ReconcileRig r;
  AppModel& model = r.start();
  r.hold(3);
  r.trov->byID = [&](std::int64_t id) {
    return ItemsAPI::Answer([&model, &r, id]() -> TrovItem {
      // The answer comes on a worker, so the quit is posted to the queue. It has to take effect
      // before the second of the three questions goes out.
      r.rig.queue.post([&model] { model.shouldTerminate(false); });
      return TrovItem{.id = id, .path = "Jobs/f.mov", .name = "f" + std::to_string(id) + ".mov"};
    });
  };
  const auto lines = r.reconcile(true);
  EXPECT_EQ(r.trov->askedIDs.size(), 1u);
  // The quit writes lines of its own, so this looks for particular lines and does not compare the
  // whole log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), checking(3)), 1);
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("Everything")) << line;
}

TEST(AppModelReconcile, ProblemsTheTrovAndThisComputerHaveLetGoAreDropped) {
  ReconcileRig r;
  AppModel& model = r.start();
  const auto root = r.rig.home.path() / "Trov";
  r.rig.home.write("Trov/Jobs/here.mov", "x");
  // Contains U+F022, a character from Unicode's private use area.
  const std::string privately = "Jobs/a\uF022b.mov";
  const std::map<std::string, ItemsAPI::Answer> answers = {
      {"Jobs/here.mov", ItemsAPI::gone()},      // still on disk
      {privately, ItemsAPI::gone()},            // a private spelling: kept whatever is said
      {"Jobs/binned.mov", ItemsAPI::gone()},    // in the bin
      {"Jobs/gone.mov", ItemsAPI::gone()},      // dropped
      {"Jobs/binfails.mov", ItemsAPI::gone()},  // the bin cannot say: dropped
      {"Jobs/broken.mov", ItemsAPI::failing(500)},
      {"Jobs/kept.mov", ItemsAPI::here(4, "kept.mov")},
  };
  for (const auto& [path, answer] : answers) r.problem(path);
  // A path outside the table makes at() throw, so a question about anything but the seven problems
  // does not pass for an answer.
  r.trov->byPath = [&](const std::string& path) { return answers.at(path); };
  r.trov->inBin = [](const std::string& path) -> std::optional<BinnedItem> {
    // A failing bin does not save the problem from being dropped, whereas a 500 for the item
    // itself, as for broken.mov, does keep it.
    if (path == "Jobs/binfails.mov") throw TrovAPIError::server(500);
    if (path == "Jobs/binned.mov") return BinnedItem{.originalPath = path};
    return std::nullopt;
  };
  const auto letGo = [](const std::string& path) {
    return path +
           " is not in the trov any more, and not on this computer either, so it is no longer "
           "something for you to look at";
  };

  std::vector<std::string> expected;
  // Taken in the order in which the model publishes the problems, because the log lines are
  // compared in order and that need not be the map's order.
  for (const auto& op : model.sync.get().problems)
    if (op.path == "Jobs/gone.mov" || op.path == "Jobs/binfails.mov")
      expected.push_back(letGo(op.path));
  ASSERT_EQ(expected.size(), 2u);

  // With the mount on, paths are looked up below this root, so Jobs/here.mov is found as the file
  // written above and its problem stays.
  r.rig.finder->state.set(FinderMount::State::on(root));
  EXPECT_EQ(r.dropStale(), expected);
  EXPECT_EQ(model.sync.get().problems.size(), answers.size() - 2) << "published again";
  // The shared folder must agree with the published list: of 7 problems 2 are dropped and 5 remain
  // in both.
  EXPECT_EQ(SharedSync::read(SharedStore::folder(), r.rig.clock.now()).size(), answers.size() - 2);

  // Without a domain nothing counts as on this computer.
  r.rig.finder->state.set(FinderMount::State::off());
  // Now here.mov goes as well, though its file is still on disk. The private spelling, the binned
  // file, the 500 and the item still in the trov are kept, with or without a domain.
  EXPECT_EQ(r.dropStale(), (std::vector<std::string>{letGo("Jobs/here.mov")}));
  EXPECT_TRUE(r.dropStale().empty()) << "nothing more to drop";
}

}  // namespace
}  // namespace trov::test
