#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JsonFwd.hpp"

namespace trov {

// A 128-bit identifier, written upper-case 8-4-4-4-12 and read in any case.
class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  static Uuid random();  // version 4
  // `count` of them from one draw of random bytes: a draw has a fixed cost
  // (the generator checks for a fork) that ids made one by one pay each.
  static std::vector<Uuid> random(std::size_t count);
  static std::optional<Uuid> parse(std::string_view text);

  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

Json encodeJson(const Uuid& uuid);
Uuid decodeJson(const Json& j, std::type_identity<Uuid>);

}  // namespace trov
