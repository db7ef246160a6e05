#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/ServiceDiscovery.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"

namespace trov {

// Finds the office-network nodes that announce themselves by DNS-SD, learns
// each one's address with a plain TCP connection, keeps them in the router
// and writes the router's list to lan-nodes.json for the extensions.
//
// Every handler, answer timer and retry runs on `queue`, one at a time, and
// holds the browser's state weakly: nothing runs once the browser is gone.
// The time a node was seen comes from the queue's clock.
class NodeBrowser {
 public:
  using Log = std::function<void(const std::string& line)>;
  using OnAllowed = std::function<void(bool allowed)>;
  using OnCannotLook = std::function<void(const std::string& why)>;
  using ContainerFolder = std::function<std::optional<std::filesystem::path>()>;

  static constexpr const char* serviceType = "_trov-node._tcp";
  // How long an address attempt may take, and the pause before another.
  static constexpr Seconds answerTime{6.0};
  static constexpr Seconds retryDelay{10.0};

  // What a node's TXT record says.
  struct Announcement {
    std::string host;         // as written; empty when missing
    std::int64_t port = 443;  // a signed decimal as written, else 443
    bool api = false;         // "1", "true" or "yes" in any case

    bool operator==(const Announcement&) const = default;
  };
  static Announcement read(const TxtRecord& txt);

  // `folder` names the application-group folder at each write (the
  // program's own container unless a test gives another).
  NodeBrowser(std::shared_ptr<LANRouter> router, MainQueue& queue,
              std::shared_ptr<ServiceDiscovery> discovery, ContainerFolder folder = {});
  ~NodeBrowser();
  NodeBrowser(const NodeBrowser&) = delete;
  NodeBrowser& operator=(const NodeBrowser&) = delete;

  // Set before start() and left alone after; both are called on `queue`.
  // `onAllowed` gets true when browsing is ready or a non-empty result set
  // arrives and false when the platform refuses the local network; repeats
  // are normal.
  Log log;
  OnAllowed onAllowed;
  // Called when browsing cannot start or stops for another reason than the
  // platform's refusal (no discovery daemon, say); `onAllowed(true)` follows
  // once it starts after all.
  OnCannotLook onCannotLook;

  // Starts browsing; call once.
  void start();
  // Stops browsing only: attempts under way and pending retries carry on.
  void stop();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::unique_ptr<ServiceBrowser> browser_;
};

}  // namespace trov
