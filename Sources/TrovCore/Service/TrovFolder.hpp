#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "Platform/JsonFwd.hpp"

namespace trov {

// A top-level folder as the folder list names it. Its identity is its name.
struct TrovFolder {
  std::string name{};
  std::optional<std::string> area{};  // absent for an ordinary folder

  const std::string& id() const { return name; }
  bool isFridge() const { return area == "fridge"; }
  bool isArchive() const { return area == "archive"; }
  // "Archive" for the archive, "Fridge" for any other area.
  std::optional<std::string> areaLabel() const;

  bool operator==(const TrovFolder&) const = default;
};

// Always an object; "area" left out when absent.
Json encodeJson(const TrovFolder& folder);
// A bare string is a folder of that name; otherwise an object with "name".
TrovFolder decodeJson(const Json& j, std::type_identity<TrovFolder>);

}  // namespace trov
