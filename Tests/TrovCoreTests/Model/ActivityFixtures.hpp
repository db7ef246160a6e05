/*
 * Builds an activity entry from its text and time, with optional kind, group and many, so tests
 * set just what they need; id and count keep the entry's own defaults.
 */
#pragma once

#include <optional>
#include <string>

#include "TrovCore/Model/ActivityEntry.hpp"

namespace trov::test {

inline ActivityEntry activityEntry(std::string text, Date at, std::string kind = "open",
                                   std::optional<std::string> group = std::nullopt,
                                   std::optional<std::string> many = std::nullopt) {
  ActivityEntry e;
  e.at = at;
  e.text = std::move(text);
  e.kind = std::move(kind);
  e.group = std::move(group);
  e.many = std::move(many);
  return e;
}

}  // namespace trov::test
