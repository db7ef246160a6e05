#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov::answer {

// How the client's requests read what the service answered.

// The body read by `read` (a function of the parsed JSON), or nothing when
// it is not JSON or breaks the rules of what is read.
template <class Read>
auto tryRead(std::string_view body, Read&& read) -> std::optional<decltype(read(Json()))> {
  try {
    return read(json::parse(body));
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

// The body decoded as T, or nothing.
template <class T>
std::optional<T> tryDecode(std::string_view body) {
  return tryRead(body, [](const Json& j) { return json::decode<T>(j); });
}

// The body decoded as T; an answer that does not decode fails with
// badResponse naming what was read.
template <class T>
T decode(std::string_view body, const std::string& what) {
  auto value = tryDecode<T>(body);
  if (!value) throw TrovAPIError::badResponse(what);
  return std::move(*value);
}

// One optional key of an object answer, or nothing when the answer does not
// decode or the key is absent.
template <class T>
std::optional<T> optionalKey(std::string_view body, std::string_view key) {
  auto value = tryRead(body, [&](const Json& j) { return json::optional<T>(j, key); });
  return value ? *value : std::nullopt;
}

inline bool statusIn(int status, std::initializer_list<int> statuses) {
  for (int s : statuses) {
    if (s == status) return true;
  }
  return false;
}

inline bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace trov::answer
