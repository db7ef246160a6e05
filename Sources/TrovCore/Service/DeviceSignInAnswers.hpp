#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "Platform/JsonFwd.hpp"
#include "TrovCore/Service/DeviceClaim.hpp"

namespace trov {

// The answer to starting a browser sign-in.
struct DeviceBegin {
  std::string nonce{};    // the handle by which the sign-in is polled
  std::string url{};      // the page on which the person approves this device
  double expires_in = 0;  // seconds the service keeps the sign-in open

  bool operator==(const DeviceBegin&) const = default;
};

Json encodeJson(const DeviceBegin& begin);
// All three keys are required.
DeviceBegin decodeJson(const Json& j, std::type_identity<DeviceBegin>);

// One answer to polling a browser sign-in.
struct DevicePoll {
  // The person approved this device; the name under which the service
  // recorded it, when it gives one.
  struct Connected {
    DeviceClaim claim;
    std::optional<std::string> deviceName;
    bool operator==(const Connected&) const = default;
  };
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Refused {
    bool operator==(const Refused&) const = default;
  };
  // No longer open at the service.
  struct Expired {
    bool operator==(const Expired&) const = default;
  };
  // The service asks for slower polling.
  struct SlowDown {
    bool operator==(const SlowDown&) const = default;
  };
  // The poll did not reach the service.
  struct Unreachable {
    bool operator==(const Unreachable&) const = default;
  };

  std::variant<Connected, Pending, Refused, Expired, SlowDown, Unreachable> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  bool operator==(const DevicePoll&) const = default;
};

}  // namespace trov
