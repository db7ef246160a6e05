#pragma once

// Strict JSON coding over nlohmann-json. A missing required key or a value of
// the wrong JSON type fails the whole read; a missing or null optional is
// absent; unknown keys are ignored; absent optionals are left out on writing.
//
// A record opts in with two free functions beside it, found by ADL:
//   Json encodeJson(const Record&);
//   Record decodeJson(const Json&, std::type_identity<Record>);

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value JSON cannot hold (a non-finite number).
class JsonEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace json {

template <class T>
struct Coder {
  static T decode(const Json& j) { return decodeJson(j, std::type_identity<T>{}); }
  static Json encode(const T& v) { return encodeJson(v); }
};

template <class T>
T decode(const Json& j) {
  return Coder<T>::decode(j);
}

template <class T>
Json encode(const T& v) {
  return Coder<T>::encode(v);
}

[[noreturn]] void fail(std::string message);

const Json& expectObject(const Json& j, std::string_view what = "value");
const Json& expectArray(const Json& j, std::string_view what = "value");

// The value at `key` when present and not null.
const Json* find(const Json& object, std::string_view key);

template <class T>
T required(const Json& object, std::string_view key) {
  const Json* v = find(expectObject(object), key);
  if (!v) fail("missing key \"" + std::string(key) + "\"");
  try {
    return decode<T>(*v);
  } catch (const JsonDecodeError& e) {
    fail("\"" + std::string(key) + "\": " + e.what());
  }
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
  const Json* v = find(expectObject(object), key);
  if (!v) return std::nullopt;
  try {
    return decode<T>(*v);
  } catch (const JsonDecodeError& e) {
    fail("\"" + std::string(key) + "\": " + e.what());
  }
}

template <class T>
void put(Json& object, std::string_view key, const T& value) {
  object[std::string(key)] = encode(value);
}

template <class T>
void put(Json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = encode(*value);
}

// Parses the whole text; anything the library refuses (syntax, a number too
// large for a double, a NUL byte anywhere) becomes JsonDecodeError.
Json parse(std::string_view text);

// Compact text with keys sorted (nlohmann keeps objects sorted). With
// escapeSlashes every "/" is written "\/", as the system's files have it.
std::string dump(const Json& j, bool escapeSlashes = false);

// ---- scalar coders -------------------------------------------------------

template <>
struct Coder<Json> {
  static Json decode(const Json& j) { return j; }
  static Json encode(const Json& j) { return j; }
};

template <>
struct Coder<bool> {
  static bool decode(const Json& j) {
    if (!j.is_boolean()) fail("expected a boolean");
    return j.get<bool>();
  }
  static Json encode(bool v) { return v; }
};

template <>
struct Coder<std::string> {
  static std::string decode(const Json& j) {
    if (!j.is_string()) fail("expected a string");
    return j.get<std::string>();
  }
  static Json encode(const std::string& v) { return v; }
};

// Whole numbers: JSON integers in range, or a floating value that is exactly
// a whole number in range (5.0 reads as 5, 5.5 does not).
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Coder<T> {
  static T decode(const Json& j) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        fail("number out of range");
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          fail("number out of range");
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          fail("number out of range");
      }
      return static_cast<T>(v);
    }
    if (j.is_number_float()) {
      const double d = j.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) fail("expected a whole number");
      // Both bounds exclusive where the limit is not exactly representable.
      if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
        fail("number out of range");
      return static_cast<T>(d);
    }
    fail("expected a number");
  }
  static Json encode(T v) { return v; }
};

template <class T>
requires std::is_floating_point_v<T>
struct Coder<T> {
  static T decode(const Json& j) {
    if (!j.is_number()) fail("expected a number");
    return j.get<T>();
  }
  // nlohmann would write null for these and the value would be lost.
  static Json encode(T v) {
    if (!std::isfinite(v)) throw JsonEncodeError("a non-finite number cannot be written as JSON");
    return v;
  }
};

template <class T>
struct Coder<std::vector<T>> {
  static std::vector<T> decode(const Json& j) {
    expectArray(j);
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& element : j) out.push_back(json::decode<T>(element));
    return out;
  }
  static Json encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& element : v) out.push_back(json::encode(element));
    return out;
  }
};

template <class T>
struct Coder<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Json& j) {
    expectObject(j);
    std::map<std::string, T> out;
    for (auto it = j.begin(); it != j.end(); ++it)
      out.emplace(it.key(), json::decode<T>(it.value()));
    return out;
  }
  static Json encode(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [k, value] : v) out[k] = json::encode(value);
    return out;
  }
};

// ---- dates ---------------------------------------------------------------

// The two forms the system's files use for a moment in time.
enum class DateForm {
  iso8601,           // "2025-03-03T09:30:07Z": UTC, whole seconds
  referenceSeconds,  // seconds since 1 January 2001 00:00 UTC, as a number
};

std::string formatIso8601(Date date);
// Accepts "Z" or a "+hh:mm"/"+hhmm" offset; refuses fractions of a second
// and moments a Date cannot hold.
std::optional<Date> parseIso8601(std::string_view text);

double secondsSinceReferenceDate(Date date);
// Nothing for a value that is not finite or that a Date cannot hold.
std::optional<Date> dateFromReferenceSeconds(double seconds);

Json encodeDate(Date date, DateForm form);
Date decodeDate(const Json& j, DateForm form);
Date requiredDate(const Json& object, std::string_view key, DateForm form);
std::optional<Date> optionalDate(const Json& object, std::string_view key, DateForm form);
void putDate(Json& object, std::string_view key, std::optional<Date> date, DateForm form);

}  // namespace json
}  // namespace trov
