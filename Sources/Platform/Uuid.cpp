/*
 * Makes, reads and writes 128-bit identifiers. Both random overloads draw their bytes from OpenSSL
 * and pass them through version4, while parse and uuidString convert between the bytes and the
 * 36-character text. The JSON pair rests on those two, so what encodeJson writes reads back as the
 * same id.
 */
#include "Platform/Uuid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "Platform/Json.hpp"

namespace trov {

namespace {

// Overwrites six bits: the high half of byte 6 becomes 4 and the top two bits of byte 8 become 10,
// so 0xFF in both turns into 0x4F and 0xBF. The other 122 bits stay random.
Uuid version4(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

// RAND_bytes counts in int, so a larger count is refused before the cast could change it. A failed
// draw throws, so no id is built from the zeroed buffer.
void randomBytes(std::uint8_t* into, std::size_t count) {
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(into, static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
}

}  // namespace

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> b{};
  randomBytes(b.data(), b.size());
  return version4(b);
}

std::vector<Uuid> Uuid::random(std::size_t count) {
  // Drawn a few hundred at a time, so a large add holds no big block of them.
  constexpr std::size_t kDraw = 256;
  std::vector<Uuid> ids;
  ids.reserve(count);
  std::vector<std::uint8_t> bytes(16 * std::min(count, kDraw));
  while (ids.size() < count) {
    // The last draw takes only what is left: 600 ids come from draws of 256, 256 and 88.
    const std::size_t n = std::min(count - ids.size(), kDraw);
    randomBytes(bytes.data(), 16 * n);
    for (std::size_t i = 0; i < n; ++i) {
      std::array<std::uint8_t, 16> b{};
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(16 * i), 16, b.begin());
      ids.push_back(version4(b));
    }
  }
  return ids;
}

std::optional<Uuid> Uuid::parse(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  size_t out = 0;
  for (size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(s[i]);
    const int lo = i + 1 < s.size() ? nibble(s[i + 1]) : -1;
    if (hi < 0 || lo < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23)
      return std::nullopt;
    // Beside the four dashes, 32 characters remain, which make exactly 16 pairs, so out cannot
    // pass the end of b.
    b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::uuidString() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
    // demands them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0xF];
  }
  return out;
}

Json encodeJson(const Uuid& uuid) {
  return uuid.uuidString();
}

Uuid decodeJson(const Json& j, std::type_identity<Uuid>) {
  if (!j.is_string()) json::fail("expected a UUID string");
  auto u = Uuid::parse(j.get_ref<const std::string&>());
  if (!u) json::fail("not a UUID: " + j.get<std::string>());
  return *u;
}

}  // namespace trov
