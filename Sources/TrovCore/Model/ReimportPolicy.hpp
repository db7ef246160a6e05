#pragma once

#include <optional>
#include <string_view>

#include "Platform/Clock.hpp"

namespace trov {

// Whether a re-import is wanted: when the person asks, or at most once an
// hour when the application's version changed since the last one.
namespace ReimportPolicy {

inline constexpr Seconds notAgainWithin{3600};

bool wanted(std::string_view thisVersion, std::optional<std::string_view> lastVersion,
            std::optional<Date> lastReimport, Date now, bool askedByPerson);

}  // namespace ReimportPolicy

}  // namespace trov
