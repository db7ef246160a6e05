#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovCore/Model/LocalCache.hpp"
#include "TrovCore/Model/MountPlan.hpp"
#include "TrovCore/Model/Rescue.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Service/TrovAPI.hpp"

namespace trov {

// The application's owner of its file-manager domain, as the model uses it.
// Every operation runs on the main queue; those that wait call their
// completion there. Failures are logged and shown in `state`, never thrown.
class FinderMount {
 public:
  struct State {
    enum class Kind { on, failed, off, working, needsPermission };
    Kind kind = Kind::off;
    std::optional<std::filesystem::path> path{};  // on: where the trov shows, when known
    std::string failure{};                        // failed: what went wrong

    static State on(std::optional<std::filesystem::path> path) {
      return {Kind::on, std::move(path)};
    }
    static State failed(std::string text) { return {Kind::failed, {}, std::move(text)}; }
    static State off() { return {}; }
    static State working() { return {Kind::working}; }
    static State needsPermission() { return {Kind::needsPermission}; }
    bool operator==(const State&) const = default;
  };
  // What the file manager holds downloaded from the trov on this computer.
  struct Held {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    bool operator==(const Held&) const = default;
  };

  // One item the file manager holds on this computer.
  struct Materialised {
    std::string id;
    std::string name;
    std::int64_t bytes = 0;
    bool operator==(const Materialised&) const = default;
  };

  virtual ~FinderMount() = default;

  Published<State> state;
  // Why the domain was last marked unreachable; none while it is reachable.
  Published<std::optional<std::string>> disconnectedReason;
  Published<std::optional<Held>> held;
  // The last files rescued into Downloads when a domain went away.
  Published<std::optional<Rescue::Kept>> lastRescue;
  // Set by the model at start: something to tell the person (title, body).
  std::function<void(const std::string& title, const std::string& body)> announce;

  // Carries out a plan; see MountPlan. Only the model's syncFinder calls it.
  virtual void apply(const MountPlan& plan, const std::optional<SharedConnection>& connection,
                     std::shared_ptr<TrovAPI> api, std::function<void()> done) = 0;
  // Reconnects a domain marked unreachable; answers whether it did.
  virtual void makeReachable(std::function<void(bool)> done) = 0;
  // Asks the file manager to look for changes, while the state is on.
  virtual void signalChanges(std::function<void()> done) = 0;
  // Tells the file manager that stopped changes may be sent again.
  virtual void retryStopped(bool quietly, std::function<void()> done) = 0;
  // The folder where the trov shows, or none.
  virtual void whereItSits(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Re-measures `held`.
  virtual void measure(std::function<void()> done) = 0;
  // Evicts what the file manager holds, then measures again.
  virtual void freeUp(std::function<void(LocalCache::Freed)> done) = 0;
  // Shows the trov's folder in the file manager; returns at once.
  virtual void reveal() = 0;
  // Reads the domain's state into `state` and `disconnectedReason`.
  virtual void refresh(std::function<void()> done) = 0;
  // Shows one item, a path below the trov's folder, in the file manager;
  // returns at once.
  virtual void show(const std::string& trovPath) = 0;
  // Lets the person switch the domain on.
  virtual void openExtensionSettings() = 0;
  // What the mounted domain holds on this computer (folders left out).
  virtual void materialised(std::function<void(std::vector<Materialised>)> done) = 0;
};

// Keeps every call and finishes each at once, changing nothing.
class FakeFinderMount final : public FinderMount {
 public:
  struct Applied {
    MountPlan plan;
    std::optional<SharedConnection> connection;
  };

  void apply(const MountPlan& plan, const std::optional<SharedConnection>& connection,
             std::shared_ptr<TrovAPI>, std::function<void()> done) override {
    applied.push_back({plan, connection});
    if (done) done();
  }
  void makeReachable(std::function<void(bool)> done) override {
    ++reachableAsked;
    if (done) done(false);
  }
  void signalChanges(std::function<void()> done) override {
    ++changesSignalled;
    if (done) done();
  }
  void retryStopped(bool quietly, std::function<void()> done) override {
    retries.push_back(quietly);
    if (done) done();
  }
  void whereItSits(std::function<void(std::optional<std::filesystem::path>)> done) override {
    if (done) done(state.get().path);
  }
  void measure(std::function<void()> done) override {
    ++measured;
    if (done) done();
  }
  void freeUp(std::function<void(LocalCache::Freed)> done) override {
    ++freed;
    if (done) done(evicting);
  }
  void reveal() override { ++revealed; }
  void refresh(std::function<void()> done) override {
    ++refreshed;
    if (done) done();
  }
  void show(const std::string& trovPath) override { shown.push_back(trovPath); }
  void openExtensionSettings() override { ++extensionSettingsOpened; }
  void materialised(std::function<void(std::vector<Materialised>)> done) override {
    if (done) done(holding);
  }

  std::vector<Applied> applied;
  std::vector<bool> retries;
  std::vector<std::string> shown;
  std::vector<Materialised> holding;
  LocalCache::Freed evicting;  // what freeUp answers
  int reachableAsked = 0, changesSignalled = 0, measured = 0, freed = 0, revealed = 0,
      refreshed = 0, extensionSettingsOpened = 0;
};

}  // namespace trov
