#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Support/TempDir.hpp"

namespace trov::test {

// A D-Bus bus of the test's own (dbus-daemon on a socket in a temporary
// folder), ended by its process id when it goes. A session bus, or a
// system bus that lets every peer own any name and send anything.
class PrivateSessionBus {
 public:
  enum class Kind { session, system };

  // Why there can be none on this machine; nothing when there can.
  static std::optional<std::string> missing();

  explicit PrivateSessionBus(Kind kind = Kind::session);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // "unix:path=…"; empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  std::string address_;
};

}  // namespace trov::test
