#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"

namespace trov {

// The long record of activity: history.jsonl, one entry a line, appended to
// by all three processes and cut back by a reader once it passes pruneAt.
//
// Appends take a shared lock on ".history.lock" and a rewrite takes it
// exclusively, so a line appended while another process prunes is never
// lost. A rewrite keeps the newest keepAtMost entries of the last 90 days;
// a file past pruneAt is rewritten only when it holds more entries than that
// or lines that are not entries, so a file of long entries that a rewrite
// would leave as it is is not rewritten on every read.
class ActivityHistory {
 public:
  static constexpr std::string_view fileName = "history.jsonl";
  static constexpr std::string_view lockName = ".history.lock";
  static constexpr double keepFor = 7'776'000;        // 90 days
  static constexpr std::int64_t pruneAt = 4'194'304;  // 4 MiB
  static constexpr size_t keepAtMost = 20'000;

  // Appends one line in a single write; true when all of it was written.
  static bool append(const ActivityEntry& entry,
                     const std::optional<std::filesystem::path>& folder);
  // The entries of the last 90 days, newest first (stable). Blank and
  // undecodable lines are skipped. May rewrite the file when it is large.
  static std::vector<ActivityEntry> read(const std::optional<std::filesystem::path>& folder,
                                         Date now);
  // Runs of one group less than 300 s apart folded into their first entry.
  static std::vector<ActivityEntry> folded(const std::vector<ActivityEntry>& entries);
  static void clear(const std::optional<std::filesystem::path>& folder);
};

}  // namespace trov
