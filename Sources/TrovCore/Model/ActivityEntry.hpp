#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"
#include "Platform/Uuid.hpp"

namespace trov {

// One event of recent activity and of the activity history. One JSON form
// serves activity.json and history.jsonl: "at" in ISO 8601, whole seconds.
struct ActivityEntry {
  enum class Category { sent, opened, moved, binned, links, other };
  static constexpr std::array<Category, 6> allCategories = {Category::sent,  Category::opened,
                                                            Category::moved, Category::binned,
                                                            Category::links, Category::other};

  Uuid id = Uuid::random();
  Date at;
  std::string text;  // the sentence shown
  std::string kind;  // "put", "open", "move", "bin", "link", …
  std::optional<std::string> place;
  std::optional<std::string> group;  // merge key for runs of like events
  // The text for several events, with one count placeholder ("%d"). It may
  // hold folder names, so it is never used as a printf format.
  std::optional<std::string> many;
  std::optional<std::int64_t> count;  // absent means one
  std::optional<std::string> folder;

  bool operator==(const ActivityEntry&) const = default;

  Category category() const;

  // The last two parts of a path, each trimmed of blanks, joined by " › ".
  static std::string placeOf(std::string_view path);

  // Counts one more event into this entry: `count` grows by one and the
  // text becomes `format` with the new count filled in.
  void countOneMore(std::string_view format);
};

std::string_view rawValue(ActivityEntry::Category category);
std::optional<ActivityEntry::Category> activityCategoryFrom(std::string_view raw);

// `format` with its first count placeholder ("%d", "%ld", "%lld", "%i")
// replaced by `count` and every "%%" turned into "%", by hand: formats hold
// folder names, so they are never handed to a printf-family call. Every
// other character, a lone "%" included, stays as it is.
std::string fillInCount(std::string_view format, std::int64_t count);

Json encodeJson(const ActivityEntry& entry);
ActivityEntry decodeJson(const Json& j, std::type_identity<ActivityEntry>);

}  // namespace trov
