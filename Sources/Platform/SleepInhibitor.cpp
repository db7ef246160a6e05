/*
 * Asks logind for a block on idling and sleep, and wraps the descriptor it returns in an object
 * that closes it when destroyed.
 */
#include "Platform/SleepInhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace trov {

namespace {

class DescriptorHold final : public SleepInhibitor::Hold {
 public:
  explicit DescriptorHold(int fd) : fd_(fd) {}
  ~DescriptorHold() override { ::close(fd_); }
  // A copy would close the same number twice, the second time perhaps hitting a descriptor opened
  // since.
  DescriptorHold(const DescriptorHold&) = delete;
  DescriptorHold& operator=(const DescriptorHold&) = delete;

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<SleepInhibitor::Hold> LogindInhibitor::inhibit(const std::string& why) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                         "idle:sleep", "Trov", why.c_str(), "block") >= 0) {
    int received = -1;
    // The descriptor belongs to the message; keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0)
      fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (fd < 0) return nullptr;
  return std::make_unique<DescriptorHold>(fd);
}

}  // namespace trov
