/*
 * Pins how running operations are kept in sync.json while several threads and processes change
 * them. Begin, stop, finish and forget change the list, but progress may wait in memory for the
 * next write. The tests therefore look from two sides: stored() shows what is on disk, while
 * SharedSync::read adds this process's waiting changes and ages old entries. A test that expects
 * progress in stored() has to set the interval to zero, make another change or flush first. That
 * interval is shared by the whole process, so ProgressAtOnce puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Support/Eventually.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SharedSync.hpp"
#include "TrovCoreTests/Model/ActivityFixtures.hpp"

using namespace trov;
using namespace std::chrono_literals;
using Kind = SyncOp::Kind;
using State = SyncOp::State;

namespace {

const Date t0 = *json::parseIso8601("2026-12-11T18:14:08Z");

SyncOp op(Kind kind, std::string path, std::int64_t bytes = 10, Date now = t0) {
  return SyncOp::make(kind, std::move(path), bytes, now);
}

// The operations as stored, without ageing.
std::vector<SyncOp> stored(const std::filesystem::path& folder) {
  // The file must exist, since the result of readFile is dereferenced unchecked. Changes still
  // waiting in memory do not show here.
  return json::decode<std::vector<SyncOp>>(json::parse(*readFile(folder / "sync.json")));
}

// Progress written at every step, while it lives.
struct ProgressAtOnce {
  // Initialized before the constructor body runs, so it holds the interval from before the change
  // to zero.
  std::chrono::milliseconds was = SharedSync::progressEvery();
  ProgressAtOnce() { SharedSync::setProgressEvery(0ms); }
  ~ProgressAtOnce() { SharedSync::setProgressEvery(was); }
};

// How often the file was replaced (each write puts a new file in its place).
struct Writes {
  std::filesystem::path file;
  std::pair<ino_t, long> last{};  // inode numbers are used again: with the time of its change
  int count = 0;
  // The first look at an existing file always counts one, because last starts as zeros, so callers
  // subtract it. Several writes between two looks count as one, which is why the loop looks after
  // each step.
  void look() {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    const std::pair<ino_t, long> now{st.st_ino, st.st_ctim.tv_nsec};
    if (now != last) {
      last = now;
      ++count;
    }
  }
};

}  // namespace

TEST(SyncOp, IdentityAndPathTexts) {
  const auto o = op(Kind::rename, "Projects/Plan.txt");
  EXPECT_EQ(o.id, "rename:Projects/Plan.txt");
  EXPECT_EQ(o.state, State::sending);
  EXPECT_EQ(o.started, t0);
  EXPECT_EQ(o.touched, t0);
  EXPECT_EQ(o.stoppedAt, std::nullopt);
  EXPECT_NE(op(Kind::upload, "a").id, op(Kind::move, "a").id);

  struct Case {
    const char* path;
    const char* name;
    const char* folderPath;
    const char* folderName;
  };
  // Empty segments vanish: "a//b///c" gives the folder "a/b" and the name "c". A path of slashes
  // alone has no segments, so its name falls back to "/".
  for (const auto& c : {Case{"/Projects/2024/Plan.txt", "Plan.txt", "Projects/2024", "2024"},
                        Case{"Plan.txt", "Plan.txt", "", ""}, Case{"/", "/", "", ""},
                        Case{"a/", "a", "", ""}, Case{"a//b///c", "c", "a/b", "b"}}) {
    const auto o = op(Kind::upload, c.path);
    EXPECT_EQ(o.name(), c.name) << c.path;
    EXPECT_EQ(o.folderPath(), c.folderPath) << c.path;
    EXPECT_EQ(o.folderName(), c.folderName) << c.path;
  }
}

TEST(SyncOp, JsonFormIsStrict) {
  // The 900 ms are there to be lost: started comes back as t0, so a round trip through JSON is
  // exact only for whole seconds.
  auto o = op(Kind::bin, "a/b", 5, t0 + 900ms);
  o.stoppedAt = t0;
  const auto j = encodeJson(o);
  EXPECT_EQ(j["started"], "2026-12-11T18:14:08Z");  // no fraction written
  EXPECT_EQ(j["kind"], "bin");
  EXPECT_FALSE(j.contains("reason"));
  const auto back = json::decode<SyncOp>(j);
  EXPECT_EQ(back.started, t0);

  for (
      const char* bad : {
          R"({"id":"x","kind":"Upload","path":"p","bytes":1,"done":0,"state":"sending","started":"2026-12-11T18:14:08Z","touched":"2026-12-11T18:14:08Z"})",
          R"({"id":"x","kind":"upload","path":"p","bytes":1,"done":0,"state":"stuck","started":"2026-12-11T18:14:08Z","touched":"2026-12-11T18:14:08Z"})",
          R"({"id":"x","kind":"upload","path":"p","bytes":1,"done":0,"state":"sending","started":"2026-12-11T18:14:08.5Z","touched":"2026-12-11T18:14:08Z"})",
          R"({"id":"x","kind":"upload","path":"p","bytes":"1","done":0,"state":"sending","started":"2026-12-11T18:14:08Z","touched":"2026-12-11T18:14:08Z"})",
      }) {
    // In turn: a kind in the wrong letter case, an unknown state, a date with a fraction, and
    // bytes given as text. Each text is otherwise complete, so only that one field can cause the
    // throw.
    EXPECT_THROW(json::decode<SyncOp>(json::parse(bad)), JsonDecodeError) << bad;
  }
}

TEST(SharedSync, BeginProgressStopFinishForget) {
  // Without this, progress made just after begin could stay in memory and stored() would still
  // show the old numbers.
  const ProgressAtOnce atOnce;
  test::TempDir dir;
  const auto folder = dir / "group";
  auto a = op(Kind::upload, "P/a.txt", 100);
  SharedSync::begin(a, folder);
  SharedSync::begin(op(Kind::move, "P/a.txt"), folder);  // another kind: another operation
  EXPECT_EQ(SharedSync::read(folder, t0).size(), 2u);
  EXPECT_EQ(test::modeOf(folder / "sync.json"), 0600u);
  EXPECT_EQ(test::modeOf(folder / ".sync.lock"), 0600u);

  SharedSync::progress(a.id, 40, 0, folder, t0 + 5s);  // bytes 0: kept
  auto s = stored(folder)[0];
  EXPECT_EQ(s.done, 40);
  EXPECT_EQ(s.bytes, 100);
  EXPECT_EQ(s.touched, t0 + 5s);
  SharedSync::progress(a.id, 150, 120, folder, t0 + 6s);
  EXPECT_EQ(stored(folder)[0].bytes, 120);
  // Done is not cut down to bytes: 150 of 120 is stored as given.
  EXPECT_EQ(stored(folder)[0].done, 150);

  SharedSync::stop(a.id, {State::waiting, "later"}, folder, t0 + 10s);
  SharedSync::stop(a.id, {State::problem, "now"}, folder, t0 + 20s);
  s = stored(folder)[0];
  EXPECT_EQ(s.state, State::problem);
  EXPECT_EQ(s.reason, "now");
  EXPECT_EQ(s.touched, t0 + 20s);
  EXPECT_EQ(s.stoppedAt, t0 + 10s);  // the first stop stays

  // Begun again: one entry, going, bytes never smaller, old dates kept.
  auto again = op(Kind::upload, "P/a.txt", 50, t0 + 30s);
  SharedSync::begin(again, folder);
  s = stored(folder)[0];
  EXPECT_EQ(stored(folder).size(), 2u);
  EXPECT_EQ(s.state, State::sending);
  EXPECT_EQ(s.reason, std::nullopt);
  // The larger of the two sizes wins, here 120 from the earlier progress over 50 from the new
  // begin.
  EXPECT_EQ(s.bytes, 120);
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.started, t0);
  EXPECT_EQ(s.stoppedAt, t0 + 10s);
  EXPECT_EQ(s.touched, t0 + 30s);

  // Changes to an unknown id change nothing (the file is still written).
  const auto before = stored(folder);
  SharedSync::progress("upload:nope", 1, 1, folder, t0);
  SharedSync::stop("upload:nope", {State::problem, "x"}, folder, t0);
  SharedSync::forget({}, folder);
  EXPECT_EQ(stored(folder), before);

  SharedSync::forget({"move:P/a.txt"}, folder);
  EXPECT_EQ(stored(folder).size(), 1u);
  SharedSync::finish(a.id, test::activityEntry("Sent a.txt", t0, "put"), folder, t0);
  EXPECT_TRUE(stored(folder).empty());
  // The entry is noted even when nothing had the id.
  SharedSync::finish("bin:gone", test::activityEntry("Binned", t0, "bin"), folder, t0);
  // One entry comes from finishing the upload and one from the unknown id. The forget before them
  // noted nothing.
  EXPECT_EQ(SharedActivity::read(folder).size(), 2u);

  SharedSync::clear(folder);
  EXPECT_FALSE(std::filesystem::exists(folder / "sync.json"));
}

TEST(SharedSync, IdsCompareUnderCanonicalEquivalence) {
  const ProgressAtOnce atOnce;
  test::TempDir dir;
  SharedSync::begin(op(Kind::upload, "Caf\u00e9/a"), dir.path());
  // The operation was begun with é as one code point; this id spells it as e followed by a
  // combining accent. Both must find the same entry, or progress would be lost when a path arrives
  // in the other form.
  SharedSync::progress("upload:Cafe\u0301/a", 3, 0, dir.path(), t0);
  EXPECT_EQ(stored(dir.path())[0].done, 3);
  SharedSync::progress("upload:CAF\u00c9/a", 4, 0, dir.path(), t0);  // case counts
  EXPECT_EQ(stored(dir.path())[0].done, 3);
  SharedSync::forget({"upload:Cafe\u0301/a"}, dir.path());
  EXPECT_TRUE(stored(dir.path()).empty());
}

TEST(SharedSync, KeepsTheNewestFiveHundred) {
  test::TempDir dir;
  std::vector<SyncOp> ops;
  for (int i = 0; i < 500; ++i) ops.push_back(op(Kind::upload, "f" + std::to_string(i)));
  // Fills the list to its limit in one write instead of 500 separate begins.
  ASSERT_TRUE(SharedSync::update(dir.path(), [&](std::vector<SyncOp>& list) { list = ops; }));
  SharedSync::begin(op(Kind::upload, "new"), dir.path());
  const auto list = stored(dir.path());
  ASSERT_EQ(list.size(), 500u);
  // Place in the list decides what goes: f0 at the front is dropped, and the new operation joins
  // at the end. All the dates are equal here, so they could not decide it.
  EXPECT_EQ(list.front().path, "f1");
  EXPECT_EQ(list.back().path, "new");
}

TEST(SharedSync, BadFilesReadAsEmptyAndAChangeStartsAfresh) {
  test::TempDir dir;
  SharedSync::begin(op(Kind::upload, "a"), dir.path());
  std::string text = *readFile(dir / "sync.json");
  // The last two texts are made from a good file: one is cut short, the other gets a second entry
  // that lacks most fields. A single bad entry empties the whole list, even though the first entry
  // is sound.
  for (std::string bad : {std::string("nope"), std::string("{}"), text.substr(0, text.size() - 3),
                          text.substr(0, text.size() - 1) + R"(,{"id":"x"}])"}) {
    dir.write("sync.json", bad);
    EXPECT_TRUE(SharedSync::read(dir.path(), t0).empty()) << bad;
  }
  // The file still holds the last bad text. Begin must replace it, not fail on it, so exactly one
  // operation is read afterwards.
  SharedSync::begin(op(Kind::folder, "b"), dir.path());
  EXPECT_EQ(SharedSync::read(dir.path(), t0).size(), 1u);

  EXPECT_TRUE(SharedSync::read(std::nullopt, t0).empty());
  // Without a folder, update reports false. The begin and clear below return nothing, so they only
  // have to come back without a crash.
  EXPECT_FALSE(SharedSync::update(std::nullopt, [](auto&) {}));
  SharedSync::begin(op(Kind::upload, "a"), std::nullopt);
  SharedSync::clear(std::nullopt);
}

// Ageing runs in stages. Sending that was not touched for more than 600 s turns to waiting, with
// stoppedAt set to the last touch unless an older stop is known. Waiting that stopped too long ago
// then turns to a problem. The second stage can follow in the same call: sending touched 7200 s
// ago reads as a problem at once. Entries untouched for more than three days are not read at all.
TEST(SharedSync, AgeingOnRead) {
  struct Case {
    const char* what;
    State state;
    Seconds touchedAgo;
    // How long ago the operation stopped, which is separate from the last touch. With a stop 3660
    // s ago and a touch 60 s ago, the stop decides and the entry is stuck. Without any stop, a
    // waiting entry stays waiting even after 9000 s.
    std::optional<Seconds> stoppedAgo;
    std::optional<State> reads;  // absent: not read
    std::optional<std::string> reason;
    std::optional<Seconds> stoppedAfter;
  };
  const std::string carryOn(SyncProblem::carryOn), stuck(SyncProblem::stuck);
  const Case cases[] = {
      {"sending, touched 600 s ago", State::sending, 600s, {}, State::sending, {}, {}},
      {"sending, touched 601 s ago", State::sending, 601s, {}, State::waiting, carryOn, 601s},
      {"sending, touched 2 h ago", State::sending, 7200s, {}, State::problem, stuck, 7200s},
      {"sending, touched 4 days ago", State::sending, 345600s, {}, std::nullopt, {}, {}},
      {"waiting, stopped 30 min ago", State::waiting, 1800s, 1800s, State::waiting, "mine", 1800s},
      {"waiting, stopped 61 min ago, touched lately", State::waiting, 60s, 3660s, State::problem,
       stuck, 3660s},
      {"waiting without stoppedAt", State::waiting, 9000s, {}, State::waiting, "mine", {}},
      {"sending again, old stop", State::sending, 700s, 7200s, State::problem, stuck, 7200s},
      {"problem, touched 2 days ago", State::problem, 172800s, 172800s, State::problem, "mine",
       172800s},
      {"problem, touched 3 days and 1 s ago",
       State::problem,
       259201s,
       259201s,
       std::nullopt,
       {},
       {}},
  };
  const Date now = t0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncOp o = op(Kind::upload, "a", 1, now - toDuration(c.touchedAgo));
    o.state = c.state;
    // A reason of its own shows whether settle keeps the given text or replaces it with carryOn or
    // stuck.
    if (c.state != State::sending) o.reason = "mine";
    if (c.stoppedAgo) o.stoppedAt = now - toDuration(*c.stoppedAgo);
    const auto settled = SharedSync::settle(o, now);
    // Has to end the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(settled.has_value(), c.reads.has_value());
    if (!settled) continue;
    EXPECT_EQ(settled->state, *c.reads);
    EXPECT_EQ(settled->reason, c.reason);
    // Ageing leaves the touch alone. If it moved, an entry given up long ago would look recently
    // active.
    EXPECT_EQ(settled->touched, o.touched);
    if (c.stoppedAfter) {
      EXPECT_EQ(settled->stoppedAt, now - toDuration(*c.stoppedAfter));
    } else {
      EXPECT_EQ(settled->stoppedAt, std::nullopt);
    }
  }
}

TEST(SharedSync, ReadAgesWithoutWritingBack) {
  test::TempDir dir;
  SharedSync::begin(op(Kind::upload, "a", 1, t0), dir.path());
  // Last touched five days before t0, so read leaves it out, yet it must still be in the file
  // afterwards.
  SharedSync::begin(op(Kind::upload, "b", 1, t0 - 5 * 86400s), dir.path());
  const auto before = *readFile(dir / "sync.json");
  const auto list = SharedSync::read(dir.path(), t0 + 700s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, State::waiting);
  // Comparing the raw text shows that neither the new state of a nor the absence of b was written
  // back.
  EXPECT_EQ(*readFile(dir / "sync.json"), before);
}

TEST(SharedSync, ProcessesChangingAtOnceLoseNoOperation) {
  test::TempDir dir;
  const auto folder = dir / "group";
  // 4 times 25 makes 100 operations, well under the limit of 500, so a missing one can only mean a
  // lost change.
  constexpr int processes = 4, each = 25;
  ASSERT_TRUE(test::inChildProcesses(processes, [&](int p) {
    for (int i = 0; i < each; ++i) {
      // The process number in the path keeps the ids of the children apart.
      const auto o = op(Kind::upload, std::to_string(p) + "/" + std::to_string(i));
      SharedSync::begin(o, folder);
      SharedSync::progress(o.id, 1, 0, folder, t0);
    }
    SharedSync::flush(folder);  // the last progress waits for a write
    return true;
  }));
  const auto list = stored(folder);
  std::set<std::string> ids;
  for (const auto& o : list) {
    ids.insert(o.id);
    EXPECT_EQ(o.done, 1) << o.id;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(processes * each));
}

TEST(SharedSync, ProgressWaitsForTheNextWriteAndTakesNoWriteOfItsOwn) {
  test::TempDir dir;
  const auto folder = dir / "group";
  const auto a = op(Kind::upload, "a", 100), b = op(Kind::upload, "b", 100);
  SharedSync::begin(a, folder);
  SharedSync::begin(b, folder);
  // The look that follows takes the two begins as the starting point and counts as one.
  Writes writes{folder / "sync.json"};
  writes.look();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 1000; ++i) {
    // Odd steps go to a and even steps to b, so a ends at 999 and b at 1000. The dates passed in
    // are a second apart, but the limit on writes has to follow real time, or nearly every step
    // would be written.
    SharedSync::progress(i % 2 ? a.id : b.id, i, i == 999 ? 300 : 0, folder, t0 + i * 1s);
    writes.look();
  }
  // One write a second at most (the loop takes far less on a quiet machine).
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
  // Takes off the starting look, then allows one write plus one for each full second the loop ran:
  // a loop of 2.5 s may write three times.
  EXPECT_LE(writes.count - 1, 1 + static_cast<int>(seconds.count() / 1.0)) << seconds.count();
  // This process reads its waiting progress with the file.
  auto list = SharedSync::read(folder, t0 + 1000s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].done, 999);
  EXPECT_EQ(list[0].bytes, 300);  // a later step without bytes keeps them
  EXPECT_EQ(list[1].done, 1000);

  // The next change takes it along, in order, and is on disk when it returns.
  SharedSync::stop(b.id, {State::waiting, "later"}, folder, t0 + 2000s);
  // Only b was stopped, yet a's waiting progress must be on disk too, with its own date of t0 +
  // 999 s and not that of the stop.
  const auto file = stored(folder);
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].done, 999);
  EXPECT_EQ(file[0].bytes, 300);
  EXPECT_EQ(file[0].touched, t0 + 999s);
  EXPECT_EQ(file[1].done, 1000);
  EXPECT_EQ(file[1].state, State::waiting);
  EXPECT_EQ(file[1].touched, t0 + 2000s);

  // Progress of an operation begun again after it does not undo the begin.
  SharedSync::progress(a.id, 50, 0, folder, t0 + 3000s);
  SharedSync::begin(op(Kind::upload, "a", 100, t0 + 4000s), folder);
  // The waiting 50 belongs before the begin. Applied after it, done would be 50 and the date t0 +
  // 3000 s.
  EXPECT_EQ(stored(folder)[0].done, 0);
  EXPECT_EQ(stored(folder)[0].touched, t0 + 4000s);
}

TEST(SharedSync, ProgressAloneIsWrittenOnceNoWriteWasMadeForAWhile) {
  test::TempDir dir;
  const auto a = op(Kind::upload, "a", 100);
  // Held for its destructor: the interval of an hour set below would otherwise stay in force for
  // the tests that follow.
  const ProgressAtOnce restore;
  SharedSync::setProgressEvery(std::chrono::hours(1));
  SharedSync::begin(a, dir.path());
  SharedSync::progress(a.id, 10, 0, dir.path(), t0 + 1s);
  // The begin has just written, so with an hour between writes the 10 stays in memory.
  EXPECT_EQ(stored(dir.path())[0].done, 0);
  SharedSync::setProgressEvery(0ms);
  SharedSync::progress(a.id, 20, 0, dir.path(), t0 + 2s);
  EXPECT_EQ(stored(dir.path())[0].done, 20);
  SharedSync::setProgressEvery(std::chrono::hours(1));
  SharedSync::progress(a.id, 30, 0, dir.path(), t0 + 3s);
  // Flush writes the 30 at once, whatever the interval says.
  SharedSync::flush(dir.path());
  EXPECT_EQ(stored(dir.path())[0].done, 30);
}

TEST(SharedSync, ThreadsChangingAtOnceLoseNothing) {
  test::TempDir dir;
  constexpr int threads = 8, each = 20;
  {
    // The inner block ends the life of the threads: jthread joins in its destructor, so the flush
    // below runs after their last change.
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          const auto o = op(Kind::upload, std::to_string(t) + "/" + std::to_string(i));
          SharedSync::begin(o, dir.path());
          SharedSync::progress(o.id, i + 1, 0, dir.path(), t0);
          // Finishes the odd steps, so ten of each thread's twenty remain, 80 in all. An even step
          // i has progress i + 1, which is why done must be odd in the check at the end.
          if (i % 2) SharedSync::finish(o.id, std::nullopt, dir.path(), t0);
        }
      });
  }
  SharedSync::flush(dir.path());
  const auto list = stored(dir.path());
  ASSERT_EQ(list.size(), static_cast<size_t>(threads * each / 2));
  for (const auto& o : list) EXPECT_EQ(o.done % 2, 1) << o.id;  // the even steps' progress
}

TEST(SharedSync, AChangeNobodyWaitsForIsReadAtOnceAndWrittenInAMoment) {
  test::TempDir dir;
  const auto folder = dir / "group";
  // With this the call returns before its change is on disk. Progress takes no such argument.
  constexpr auto queued = SharedSync::Return::onceQueued;
  const auto a = op(Kind::upload, "a", 100), b = op(Kind::upload, "b", 100);
  SharedSync::begin(a, folder, queued);
  SharedSync::begin(b, folder, queued);
  SharedSync::progress(a.id, 7, 0, folder, t0 + 1s);
  SharedSync::stop(b.id, {State::problem, "no"}, folder, t0 + 2s, queued);
  SharedSync::finish(a.id, test::activityEntry("Sent a.txt", t0, "put"), folder, t0, queued);
  // This process reads its own changes in order, whatever is on disk yet.
  auto list = SharedSync::read(folder, t0 + 3s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_EQ(list[0].state, State::problem);
  // The writer thread writes them without anyone waiting.
  ASSERT_TRUE(test::eventually([&] {
    // The file may not exist yet, and stored() would dereference nothing, so the text is checked
    // first.
    const auto text = readFile(folder / "sync.json");
    return text && stored(folder).size() == 1 && stored(folder)[0].state == State::problem;
  }));
  SharedSync::begin(a, folder, queued);
  SharedSync::forget({a.id, b.id}, folder, queued);
  SharedSync::flush(folder);  // waits for all of it
  EXPECT_TRUE(stored(folder).empty());
  // The only entry is the one from finish; beginning a again and forgetting both operations added
  // none.
  ASSERT_EQ(SharedActivity::read(folder).size(), 1u);  // noted as the finish returned
}
