#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "Platform/JsonFwd.hpp"

namespace trov {

// Who the device is signed in as. Read only, never written.
struct WhoAmI {
  std::string email{};
  std::string client{};
  std::int64_t level = 0;
  std::string levelLabel{};
  std::string deviceName{};
  bool jobNumbers = false;
  std::optional<std::int64_t> spaceUsed{};
  std::optional<std::int64_t> spacePlan{};

  bool operator==(const WhoAmI&) const = default;
};

// Every key is optional. "space" is read leniently: a "space" that is not an
// object of integers drops both figures instead of failing the answer.
WhoAmI decodeJson(const Json& j, std::type_identity<WhoAmI>);

}  // namespace trov
