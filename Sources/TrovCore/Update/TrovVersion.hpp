#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// A dotted version number of one to four whole-number parts, compared part by
// part with a missing part counting as 0 (1.4 equals 1.4.0).
class TrovVersion {
 public:
  // Nothing unless the text, trimmed of white space and line breaks, is one
  // to four dot-separated pieces of one to nine ASCII digits each.
  static std::optional<TrovVersion> parse(std::string_view text);

  // The version of the operating system the program runs on.
  static TrovVersion runningOS();

  const std::vector<std::int64_t>& parts() const { return parts_; }
  // The trimmed text it was read from, leading zeros and all.
  const std::string& description() const { return description_; }

  friend bool operator==(const TrovVersion& a, const TrovVersion& b);
  friend std::weak_ordering operator<=>(const TrovVersion& a, const TrovVersion& b);

  std::size_t hash() const;

 private:
  TrovVersion(std::vector<std::int64_t> parts, std::string description)
      : parts_(std::move(parts)), description_(std::move(description)) {}

  std::vector<std::int64_t> parts_;
  std::string description_;
};

}  // namespace trov

template <>
struct std::hash<trov::TrovVersion> {
  std::size_t operator()(const trov::TrovVersion& v) const noexcept { return v.hash(); }
};
