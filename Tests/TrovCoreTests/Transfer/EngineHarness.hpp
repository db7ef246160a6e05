#pragma once

// A transfer engine on a manual queue and a virtual clock, with an in-memory
// trov, a fake network and a log in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "Platform/MainQueue.hpp"
#include "Support/FakeNetworkMonitor.hpp"
#include "Support/FakeTrovAPI.hpp"
#include "Support/TempDir.hpp"
#include "Support/ThreadsAtRest.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov::test {

// Sleeps on the virtual clock, remembers every pause asked for, and knows
// when the earliest sleeper is due to wake.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep(Duration d, std::stop_token stop) override {
    std::multiset<MonoTime>::iterator pending;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<Seconds>(d).count());
      pending = deadlines_.insert(clock_.monotonicNow() + d);
    }
    const auto done = [&] {
      std::lock_guard lock(mutex_);
      deadlines_.erase(pending);
    };
    try {
      clock_.sleep(d, stop);
    } catch (...) {
      done();
      throw;
    }
    done();
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::optional<MonoTime> nextWake() const {
    std::lock_guard lock(mutex_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
  std::multiset<MonoTime> deadlines_;
};

struct EngineHarness {
  using Engine = TransferEngine;

  TempDir dir;
  ManualClock clock;
  ManualMainQueue queue{clock};
  RecordingSleeper sleeper{clock};
  RecordingSleeper clientSleeper{clock};  // for a service client's own pauses
  FakeNetwork network;
  std::shared_ptr<FakeTrovAPI> api = std::make_shared<FakeTrovAPI>();
  std::shared_ptr<TrovAPI> client;  // the engine's client when set, else `api`
  QueueStore store{dir / "queue.json", clock};
  QueueStore* otherStore = nullptr;  // the engine's store when set, else `store`
  TransferLog log{dir / "transfer.log", TransferLog::standardMaxBytes, clock, "UTC"};
  std::map<std::string, std::string> volumeUUIDs;  // volume path → UUID, read on the main queue
  std::vector<Engine::Event> events;
  // Held calls wait on these; they outlive the engine, which stops them.
  std::mutex holdMutex_;
  std::condition_variable_any holdChanged_;
  bool released_ = false;
  std::unique_ptr<Engine> engine;
  bool backgroundSaves = false;  // saves happen at once on the main queue unless set

  Engine& make(int chunkSlots = 4) {
    engine = std::make_unique<Engine>(
        client ? client : api, otherStore ? *otherStore : store, log, chunkSlots,
        Engine::Runtime{
            .queue = queue,
            .sleeper = sleeper,
            .makeNetworkMonitor = network.factory(),
            .volumeUUIDOf = [this](const std::filesystem::path& p) -> std::optional<std::string> {
              const auto it = volumeUUIDs.find(p.string());
              if (it == volumeUUIDs.end()) return std::nullopt;
              return it->second;
            },
            .calendar = Calendar("UTC"),
            .saveInBackground = backgroundSaves});
    engine->retryBase = 2.0;
    engine->onEvent = [this](const Engine::Event& e) { events.push_back(e); };
    return *engine;
  }

  // Calls whose line begins with `prefix` wait until their stop fires or
  // release() is called.
  void holdCalls(const std::string& prefix) {
    api->setHook([this, prefix](const std::string& call, std::stop_token stop) {
      if (call.rfind(prefix, 0) != 0) return;
      std::unique_lock lock(holdMutex_);
      holdChanged_.wait(lock, stop, [&] { return released_; });
    });
  }
  void release() {
    {
      std::lock_guard lock(holdMutex_);
      released_ = true;
    }
    holdChanged_.notify_all();
  }

  // Made and started, with nothing saved before.
  Engine& started() {
    make();
    engine->start(true);
    return *engine;
  }

  // Runs the queue until `done` holds. Virtual time moves only while every
  // worker thread is blocked and nothing is due on the queue, and then only
  // to the next timer or sleeper, so how fast the machine is changes nothing.
  // False once `limit` of virtual time has passed (the real-time limit is
  // only a hang guard).
  template <class Pred>
  bool runUntil(Pred done, Duration limit = std::chrono::seconds(600)) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const MonoTime end = clock.monotonicNow() + limit;
    for (;;) {
      if (runToRest(done, guard)) return true;
      const MonoTime now = clock.monotonicNow();
      if (now >= end || std::chrono::steady_clock::now() > guard) return false;
      MonoTime next = end;
      for (const auto& due : {queue.nextDue(), sleeper.nextWake(), clientSleeper.nextWake()}) {
        if (due) next = std::min(next, std::max(*due, now));
      }
      queue.advance(next - now);
    }
  }

  // Runs what workers post until `done` holds or all is at rest, without
  // moving virtual time.
  template <class Pred>
  bool waitFor(Pred done) {
    return runToRest(done, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  }

  // Moves virtual time on by `d`, letting the workers come to rest at each
  // timer and sleeper on the way.
  void advance(Duration d) {
    runUntil([] { return false; }, d);
  }

  // True as soon as `done` holds; false once the queue has nothing due and
  // every other thread is blocked, so nothing can change without time moving.
  template <class Pred>
  bool runToRest(Pred& done, std::chrono::steady_clock::time_point guard) {
    for (;;) {
      queue.runUntilIdle();
      if (done()) return true;
      if (!dueNow() && otherThreadsAreBlocked() && !dueNow()) return false;
      if (std::chrono::steady_clock::now() > guard) return false;
      queue.runUntil([&] { return dueNow(); }, std::chrono::milliseconds(1));
    }
  }
  bool dueNow() const {
    const auto due = queue.nextDue();
    return due && *due <= clock.monotonicNow();
  }

  // Runs until no file is running and nothing is left to start.
  bool settle() {
    return runUntil([&] { return engine->activeItemIDs->empty() && !anyIn(ItemState::queued); });
  }

  bool anyIn(ItemState state) const {
    if (!engine->job.get()) return false;
    for (const auto& i : engine->job.get()->items) {
      if (i.state == state) return true;
    }
    return false;
  }

  std::filesystem::path file(const std::string& relative, const std::string& bytes) {
    return dir.write("files/" + relative, bytes);
  }

  std::int64_t add(std::vector<std::filesystem::path> paths) {
    std::optional<std::int64_t> added;
    engine->add(std::move(paths), [&](std::int64_t n) { added = n; });
    EXPECT_TRUE(runUntil([&] { return added.has_value(); }));
    return added.value_or(-1);
  }

  const TransferJob& job() const { return *engine->job.get(); }
  const TransferItem& item(std::size_t i) const { return job().items.at(i); }
  std::vector<ItemState> states() const {
    std::vector<ItemState> out;
    for (const auto& i : job().items) out.push_back(i.state);
    return out;
  }

  // The log's sentences without their time stamps.
  std::vector<std::string> lines() const {
    std::ifstream in(dir / "transfer.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto gap = line.find("  ");
      out.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
    }
    return out;
  }
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  template <class E>
  std::vector<E> eventsOf() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
};

}  // namespace trov::test
