/*
 * Turns dotted version text into numeric parts and orders, equates and hashes versions by those
 * parts. Parsing keeps the trimmed text beside the numbers, but comparison and hashing read only
 * the numbers, so 01.4 and 1.4.0 are equal though their descriptions differ. Equality is defined
 * through the ordering, and the hash has to agree with both.
 */
#include "TrovCore/Update/TrovVersion.hpp"

#include "Platform/SystemInfo.hpp"
#include "Platform/Text.hpp"

namespace trov {

std::optional<TrovVersion> TrovVersion::parse(std::string_view text) {
  std::string trimmed = trimmedWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  std::vector<std::int64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = trimmed.find('.', start);
    const std::string_view piece = std::string_view(trimmed).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    // The nine-digit limit keeps n below 1,000,000,000, so the sum cannot overflow. An empty piece
    // catches "1..2", ".1" and the trailing dot of "1.".
    if (piece.empty() || piece.size() > 9 || parts.size() == 4) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    parts.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return TrovVersion(std::move(parts), std::move(trimmed));
}

TrovVersion TrovVersion::runningOS() {
  const OperatingSystemVersion os = operatingSystemVersion();
  const std::string text =
      std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.patch);
  if (auto v = parse(text)) return *v;
  // Reached when a part is negative or longer than nine digits; "0" always parses.
  return *parse("0");
}

std::weak_ordering operator<=>(const TrovVersion& a, const TrovVersion& b) {
  const size_t n = std::max(a.parts_.size(), b.parts_.size());
  for (size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a.parts_.size() ? a.parts_[i] : 0;
    const std::int64_t y = i < b.parts_.size() ? b.parts_[i] : 0;
    // Numbers decide, not text: 1.10 comes after 1.9.
    if (x != y) return x <=> y;
  }
  return std::weak_ordering::equivalent;
}

bool operator==(const TrovVersion& a, const TrovVersion& b) {
  return (a <=> b) == 0;
}

std::size_t TrovVersion::hash() const {
  // Trailing zeros dropped so that values that compare equal hash alike.
  size_t count = parts_.size();
  while (count > 1 && parts_[count - 1] == 0) --count;
  std::size_t h = std::hash<size_t>{}(count);
  for (size_t i = 0; i < count; ++i) {
    h ^= std::hash<std::int64_t>{}(parts_[i]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace trov
