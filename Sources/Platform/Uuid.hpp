#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

  // Byte by byte, as the array compares, but as two 64-bit numbers: ids
  // key the engine's maps and sets, and the array's comparison goes
  // through memcmp for each step of every lookup.
  std::strong_ordering operator<=>(const Uuid& other) const {
    const auto a = halves();
    const auto b = other.halves();
    if (a.first != b.first) return a.first <=> b.first;
    return a.second <=> b.second;
  }
  bool operator==(const Uuid& other) const { return halves() == other.halves(); }

 private:
  // The first and the last eight bytes, each read most significant first.
  std::pair<std::uint64_t, std::uint64_t> halves() const {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::memcpy(&hi, bytes_.data(), 8);
    std::memcpy(&lo, bytes_.data() + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      hi = __builtin_bswap64(hi);
      lo = __builtin_bswap64(lo);
    }
    return {hi, lo};
  }

  std::array<std::uint8_t, 16> bytes_{};
};

Json encodeJson(const Uuid& uuid);
Uuid decodeJson(const Json& j, std::type_identity<Uuid>);

}  // namespace trov

// Ids are random, so their last eight bytes serve as the hash.
template <>
struct std::hash<trov::Uuid> {
  std::size_t operator()(const trov::Uuid& id) const noexcept {
    std::size_t hash = 0;
    std::memcpy(&hash, id.bytes().data() + 8, sizeof hash);
    return hash;
  }
};
