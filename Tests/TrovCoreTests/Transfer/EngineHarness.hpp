#pragma once

// A transfer engine on a manual queue and a virtual clock, with an in-memory
// trov, a fake network and a log in a temporary folder.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "Platform/MainQueue.hpp"
#include "Support/FakeNetworkMonitor.hpp"
#include "Support/FakeTrovAPI.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov::test {

// Sleeps on the virtual clock and remembers every pause asked for.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep(Duration d, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<Seconds>(d).count());
    }
    clock_.sleep(d, stop);
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
};

struct EngineHarness {
  using Engine = TransferEngine;

  TempDir dir;
  ManualClock clock;
  ManualMainQueue queue{clock};
  RecordingSleeper sleeper{clock};
  FakeNetwork network;
  std::shared_ptr<FakeTrovAPI> api = std::make_shared<FakeTrovAPI>();
  std::shared_ptr<TrovAPI> client;  // the engine's client when set, else `api`
  QueueStore store{dir / "queue.json", clock};
  TransferLog log{dir / "transfer.log", TransferLog::standardMaxBytes, clock, "UTC"};
  std::map<std::string, std::string> volumeUUIDs;  // volume path → UUID, read on the main queue
  std::vector<Engine::Event> events;
  std::unique_ptr<Engine> engine;

  Engine& make(int chunkSlots = 4) {
    engine = std::make_unique<Engine>(
        client ? client : api, store, log, chunkSlots,
        Engine::Runtime{
            .queue = queue,
            .sleeper = sleeper,
            .makeNetworkMonitor = network.factory(),
            .volumeUUIDOf = [this](const std::filesystem::path& p) -> std::optional<std::string> {
              const auto it = volumeUUIDs.find(p.string());
              if (it == volumeUUIDs.end()) return std::nullopt;
              return it->second;
            },
            .calendar = Calendar("UTC")});
    engine->retryBase = 2.0;
    engine->onEvent = [this](const Engine::Event& e) { events.push_back(e); };
    return *engine;
  }

  // Calls whose line begins with `prefix` wait until their stop fires or
  // `released` is set.
  std::atomic<bool> released{false};
  void holdCalls(const std::string& prefix) {
    api->setHook([this, prefix](const std::string& call, std::stop_token stop) {
      if (call.rfind(prefix, 0) != 0) return;
      while (!released && !stop.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }

  // Made and started, with nothing saved before.
  Engine& started() {
    make();
    engine->start(true);
    return *engine;
  }

  // Runs the queue until `done` holds, moving virtual time on by half a
  // second whenever nothing arrives for a moment. False after `limit` of
  // virtual time (the real-time limit is only a hang guard).
  template <class Pred>
  bool runUntil(Pred done, Duration limit = std::chrono::seconds(600)) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Duration moved{};
    for (;;) {
      if (queue.runUntil(done, std::chrono::milliseconds(20))) return true;
      if (moved >= limit || std::chrono::steady_clock::now() > guard) return false;
      queue.advance(std::chrono::milliseconds(500));
      moved += std::chrono::milliseconds(500);
    }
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

  std::int64_t add(std::vector<std::filesystem::path> urls) {
    std::optional<std::int64_t> added;
    engine->add(std::move(urls), [&](std::int64_t n) { added = n; });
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
