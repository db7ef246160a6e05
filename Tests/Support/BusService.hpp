#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <string>
#include <thread>

namespace trov::test {

// A service of the test's own on a bus: owns `name` and serves `vtable` at
// `path` under `interface`, answering on a thread of its own until it goes.
// The vtable's handlers run on that thread.
class BusService {
 public:
  BusService(const std::string& address, const char* name, const char* path, const char* interface,
             const sd_bus_vtable* vtable, void* userdata);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // The name is owned and calls are answered.
  bool ready() const { return ready_; }

 private:
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace trov::test
