#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"

namespace trov {

// Recent activity: the 40 newest entries in activity.json, newest first.
// All three processes add to it; each change is a read-modify-write under
// the lock file ".activity.lock", so no process loses another's entry.
// Every entry added is first appended to the activity history.
class SharedActivity {
 public:
  static constexpr std::string_view fileName = "activity.json";
  static constexpr std::string_view lockName = ".activity.lock";
  static constexpr size_t keep = 40;

  // The list, empty when there is none or it does not decode as a whole.
  static std::vector<ActivityEntry> read(const std::optional<std::filesystem::path>& folder);
  // Adds the entry at the front; true when activity.json was written.
  static bool append(const ActivityEntry& entry,
                     const std::optional<std::filesystem::path>& folder);
  // Adds the entry, or counts it into the newest entry when both are of one
  // group less than 300 s apart and the entry has a `many` text.
  static bool note(const ActivityEntry& entry, const std::optional<std::filesystem::path>& folder,
                   Date now);
  // Notes the entry as `note` does, with others in one rewrite of the list
  // a moment later (at most every few hundred ms) by a thread of this
  // process. This process reads it at once all the same; a kill loses at
  // most the entries of that moment.
  static void noteSoon(const ActivityEntry& entry, const std::filesystem::path& folder, Date now);
  // Writes what waits from noteSoon, and returns once it is written.
  static void flushWaiting(const std::filesystem::path& folder);
  static void clear(const std::optional<std::filesystem::path>& folder);

  // "just now", "5 min ago", "1 hour ago", "yesterday" or "d MMM".
  static std::string when(Date date, Date now,
                          const std::optional<std::string>& timeZone = std::nullopt);
};

}  // namespace trov
