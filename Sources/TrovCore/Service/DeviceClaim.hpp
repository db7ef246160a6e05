#pragma once

#include <string>
#include <type_traits>

#include "Platform/JsonFwd.hpp"

namespace trov {

// A device token granted by a sign-in. The field names are the wire keys.
struct DeviceClaim {
  std::string token{};
  std::string client_name{};
  std::string email{};

  bool operator==(const DeviceClaim&) const = default;
};

// Writes "token", "client_name" and "email", never "client".
Json encodeJson(const DeviceClaim& claim);
// "token" is required; "client_name" falls back to "client", then to empty.
DeviceClaim decodeJson(const Json& j, std::type_identity<DeviceClaim>);

}  // namespace trov
