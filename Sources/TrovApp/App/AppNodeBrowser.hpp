#pragma once

#include <memory>

#include "Platform/MainQueue.hpp"
#include "Platform/ServiceDiscovery.hpp"
#include "TrovApp/App/NodeBrowserPort.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Nodes/NodeBrowser.hpp"

namespace trov {

// The node browser of the programs: DNS-SD browsing on a serial queue of
// its own, feeding the model's router.
class AppNodeBrowser final : public NodeBrowserPort {
 public:
  AppNodeBrowser(std::shared_ptr<LANRouter> router, std::shared_ptr<ServiceDiscovery> discovery);
  void start() override;

 private:
  ThreadMainQueue queue_;  // outlives the browser, whose handlers run on it
  NodeBrowser browser_;
};

}  // namespace trov
