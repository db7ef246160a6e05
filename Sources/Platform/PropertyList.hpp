#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Files.hpp"

namespace trov {

// One value of a property list (the XML and binary forms), read only.
struct PropertyList {
  enum class Kind { string, integer, real, boolean, date, data, array, dictionary };

  Kind kind = Kind::string;
  std::string text;  // string; the bytes of data
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  Date date{};
  std::vector<PropertyList> items;  // array items; dictionary values
  std::vector<std::string> keys;    // dictionary keys, beside their values in `items`

  // The value under `key` of a dictionary; nothing for a missing key or a
  // value that is not a dictionary.
  const PropertyList* find(std::string_view key) const;
  // The text of a string value; nothing for any other kind.
  const std::string* string() const { return kind == Kind::string ? &text : nullptr; }
};

// Parses XML or binary property-list bytes; nothing when they do not parse.
std::optional<PropertyList> parsePropertyList(std::string_view bytes);

// The property list in a file; nothing when it cannot be read or parsed.
std::optional<PropertyList> readPropertyList(const std::filesystem::path& path);

}  // namespace trov
