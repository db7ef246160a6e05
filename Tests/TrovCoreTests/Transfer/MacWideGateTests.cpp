#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/Eventually.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/MacWideGate.hpp"

namespace fs = std::filesystem;

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TempDir;

// Returns at once, records each pause and lets the test act on it.
class PauseRecorder final : public Sleeper {
 public:
  std::function<void(int count)> onPause;
  std::vector<Duration> pauses;

  void sleep(Duration d, std::stop_token) override {
    pauses.push_back(d);
    if (onPause) onPause(static_cast<int>(pauses.size()));
  }
};

fs::path slotFile(const TempDir& dir, int i) {
  return dir.path() / "gate" / ("slot-" + std::to_string(i) + ".lock");
}

bool slotIsFree(const TempDir& dir, int i) {
  return FileLock::tryAcquire(slotFile(dir, i)).has_value();
}

TEST(MacWideGate, WaitsWithGrowingPausesWhileEverySlotIsHeld) {
  TempDir dir;
  PauseRecorder sleeper;
  MacWideGate gate(2, dir.path(), sleeper);
  // Held through descriptors of this process's own: flock on a separate
  // open of the same file excludes the gate in this process too.
  std::optional<FileLock> first = FileLock::tryAcquire(slotFile(dir, 0));
  std::optional<FileLock> second = FileLock::tryAcquire(slotFile(dir, 1));
  ASSERT_TRUE(first && second);
  sleeper.onPause = [&](int count) {
    if (count == 7) second.reset();
  };

  bool slotOneHeldInside = false;
  const int result = gate.run([&] {
    slotOneHeldInside = !slotIsFree(dir, 1);
    return 42;
  });

  EXPECT_EQ(result, 42);
  EXPECT_TRUE(slotOneHeldInside);
  EXPECT_EQ(sleeper.pauses, (std::vector<Duration>{20ms, 40ms, 80ms, 160ms, 320ms, 500ms, 500ms}));
  EXPECT_EQ(gate.highWaterMark(), 1);
  EXPECT_TRUE(slotIsFree(dir, 1));  // given back
  EXPECT_EQ(test::modeOf(slotFile(dir, 1)) & 0777, 0600u);
}

TEST(MacWideGate, GivesTheSlotBackWhenTheWorkThrows) {
  TempDir dir;
  MacWideGate gate(1, dir.path());
  EXPECT_THROW(gate.run([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_TRUE(slotIsFree(dir, 0));
  EXPECT_TRUE(fs::exists(slotFile(dir, 0)));  // never removed
}

TEST(MacWideGate, FewerThanOneSlotCountsAsOne) {
  TempDir dir;
  MacWideGate gate(0, dir.path());
  gate.run([] {});
  EXPECT_EQ(gate.highWaterMark(), 1);
  EXPECT_TRUE(fs::exists(slotFile(dir, 0)));
  EXPECT_FALSE(fs::exists(slotFile(dir, 1)));
}

TEST(MacWideGate, ACancelledWaitRunsTheWorkWithoutASlot) {
  TempDir dir;
  PauseRecorder sleeper;
  std::stop_source stop;
  sleeper.onPause = [&](int) { stop.request_stop(); };
  MacWideGate gate(1, dir.path(), sleeper);
  const auto holder = FileLock::tryAcquire(slotFile(dir, 0));
  ASSERT_TRUE(holder);

  bool ran = false;
  gate.run([&] { ran = true; }, stop.get_token());
  EXPECT_TRUE(ran);
  EXPECT_EQ(sleeper.pauses.size(), 1u);
  EXPECT_EQ(gate.highWaterMark(), 0);
}

TEST(MacWideGate, WithoutAUsableFolderEveryWorkRunsAtOnce) {
  TempDir dir;
  // A base folder that is a regular file: the gate folder cannot be made.
  const fs::path notAFolder = dir.write("plain", "x");
  for (const std::optional<fs::path>& base :
       {std::optional<fs::path>{}, std::optional(notAFolder)}) {
    PauseRecorder sleeper;
    MacWideGate gate(3, base, sleeper);
    EXPECT_EQ(gate.run([] { return 5; }), 5);
    EXPECT_EQ(gate.highWaterMark(), 0);
    EXPECT_TRUE(sleeper.pauses.empty());
  }
}

// A forked process that takes a slot of its own gate on the same folder and
// holds it until told to let go (or killed).
class OtherProcess {
 public:
  OtherProcess(const fs::path& base, int slots) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      try {
        MacWideGate gate(slots, base);
        gate.run([&] {
          const char held = gate.highWaterMark() == 1 ? 'y' : 'n';
          (void)!::write(ready[1], &held, 1);
          char c;
          (void)!::read(go[0], &c, 1);  // returns when the test says so
        });
      } catch (...) {
        ::_exit(1);  // never fall back into the test runner
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    release_ = go[1];
    char held = 0;
    holdsASlot_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~OtherProcess() {
    letGo();
    wait();
  }

  bool holdsASlot() const { return holdsASlot_; }
  // A byte, not the end of the pipe: a later fork holds a copy of our end.
  void letGo() {
    if (release_ < 0) return;
    if (!killed_) (void)!::write(release_, "x", 1);
    ::close(release_);
    release_ = -1;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }
  // The process's exit status, once it has ended.
  int wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int status_ = 0;
  bool holdsASlot_ = false;
  bool killed_ = false;
};

TEST(MacWideGate, HoldersInOtherProcessesKeepAWorkWaiting) {
  TempDir dir;
  OtherProcess a(dir.path(), 2);
  OtherProcess b(dir.path(), 2);
  ASSERT_TRUE(a.holdsASlot() && b.holdsASlot());

  // The gate pauses only after it found every slot held.
  class CountingPauses final : public Sleeper {
   public:
    std::atomic<int> count{0};
    void sleep(Duration d, std::stop_token stop) override {
      ++count;
      SystemClock::shared().sleep(d, stop);
    }
  } pauses;
  MacWideGate gate(2, dir.path(), pauses);
  std::atomic<bool> ran{false};
  std::jthread here([&] { gate.run([&] { ran = true; }); });
  ASSERT_TRUE(eventually([&] { return pauses.count > 0; }));
  EXPECT_FALSE(ran);

  a.letGo();
  EXPECT_EQ(a.wait(), 0);
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  here.join();
  EXPECT_EQ(gate.highWaterMark(), 1);
}

TEST(MacWideGate, AKilledHolderFreesItsSlotAtOnce) {
  TempDir dir;
  OtherProcess holder(dir.path(), 1);
  ASSERT_TRUE(holder.holdsASlot());
  EXPECT_FALSE(slotIsFree(dir, 0));

  holder.kill();
  const int status = holder.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(slotIsFree(dir, 0));

  PauseRecorder sleeper;
  MacWideGate gate(1, dir.path(), sleeper);
  gate.run([] {});
  EXPECT_TRUE(sleeper.pauses.empty());
  EXPECT_EQ(gate.highWaterMark(), 1);
}

}  // namespace
}  // namespace trov
