#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "Platform/JsonFwd.hpp"

namespace trov {

// One job of the client's job list, identified by `id`.
struct TrovJob {
  std::int64_t id = 0;
  std::string ref{};  // the job number as text
  std::string title{};
  std::string client{};
  std::string artist{};
  std::string date{};  // as the service writes it, not interpreted

  // The one-line label: ref, " · ", then title and client joined by ", ",
  // empty ones left out; the ref alone when both are empty.
  std::string line() const;

  bool operator==(const TrovJob&) const = default;
};

Json encodeJson(const TrovJob& job);
TrovJob decodeJson(const Json& j, std::type_identity<TrovJob>);

}  // namespace trov
