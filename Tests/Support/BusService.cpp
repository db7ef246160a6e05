/*
 * Connects to the bus, exports the object, and only then claims the name, so whoever sees the name
 * finds the object there. If a step fails, `ready_` stays false and no thread starts.
 */
#include "Support/BusService.hpp"

namespace trov::test {

BusService::BusService(const std::string& address, const char* name, const char* path,
                       const char* interface, const sd_bus_vtable* vtable, void* userdata) {
  if (sd_bus_new(&bus_) < 0) return;
  if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0 ||
      sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, userdata) < 0 ||
      sd_bus_request_name(bus_, name, 0) < 0)
    return;
  ready_ = true;
  thread_ = std::thread([this] {
    while (!stop_) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 50'000);  // looks at stop_ at least every 50 ms
    }
  });
}

BusService::~BusService() {
  stop_ = true;
  // The thread uses `bus_`, so it has to end before the connection is closed and released.
  if (thread_.joinable()) thread_.join();
  sd_bus_flush_close_unref(bus_);
}

}  // namespace trov::test
