#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// A small JSON object answer read without building the JSON library's
// tree, which costs more than the rest of a small call's own work. Only a
// strict part of JSON is read: one object whose values are strings without
// escapes, integers of up to 18 digits, true, false, null and arrays of such
// integers. For any other text read() gives nothing and the caller reads
// the answer the general way, so the two ways agree on every answer this
// one reads. A key written twice counts with its last value, as there.
class FlatAnswer {
 public:
  static std::optional<FlatAnswer> read(std::string_view body);

  // False when the key's value is not of the type asked for (the general
  // way then says what is wrong); else `out` is the value, or nothing when
  // the key is missing or null.
  bool get(std::string_view key, std::optional<std::string>& out) const;
  bool get(std::string_view key, std::optional<std::int64_t>& out) const;
  bool get(std::string_view key, std::optional<bool>& out) const;
  bool get(std::string_view key, std::optional<std::vector<std::int64_t>>& out) const;
  // Whether the key is missing or null.
  bool absent(std::string_view key) const;

 private:
  enum class Kind { string, integer, boolean, null, integers };
  struct Field {
    std::string_view key;
    Kind kind = Kind::null;
    std::string_view text{};  // a string's bytes
    std::int64_t number = 0;  // an integer; a boolean as 0 or 1
    std::vector<std::int64_t> numbers{};
  };
  const Field* find(std::string_view key) const;

  std::vector<Field> fields_;
};

}  // namespace trov
