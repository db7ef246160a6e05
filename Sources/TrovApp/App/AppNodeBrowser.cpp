/*
 * Passes the callbacks set on this object to the inner browser and then starts it, so they must be
 * set before start() is called.
 */
#include "TrovApp/App/AppNodeBrowser.hpp"

namespace trov {

AppNodeBrowser::AppNodeBrowser(std::shared_ptr<LANRouter> router,
                               std::shared_ptr<ServiceDiscovery> discovery)
    : browser_(std::move(router), queue_, std::move(discovery)) {}

void AppNodeBrowser::start() {
  browser_.log = log;
  browser_.onAllowed = onAllowed;
  browser_.onCannotLook = onCannotLook;
  browser_.start();
}

}  // namespace trov
