#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/JsonFwd.hpp"

namespace trov {

// What the application sends to the service as its periodic diagnostics.
// Fields keep the report's wire names.
struct DiagnosticsReport {
  // The state of the application when the report was made.
  struct Snapshot {
    std::map<std::string, std::string> permissions;  // checklist item → state in words
    std::int64_t queued = 0;  // files of the job not yet verified, failed, in conflict or skipped
    std::int64_t problems = 0;
    std::vector<std::string> problem_reasons;
    std::int64_t waiting = 0;
    std::string finder;
    std::optional<std::int64_t> free_bytes;  // absent when the system gives no figure
    std::int64_t lan_nodes = 0;
    std::string updater;

    bool operator==(const Snapshot&) const = default;
  };

  std::string app_version;
  std::string os_version;
  std::map<std::string, std::string> logs;  // log name → text appended since the last send
  Snapshot snapshot;

  bool operator==(const DiagnosticsReport&) const = default;
};

Json encodeJson(const DiagnosticsReport::Snapshot& snapshot);
DiagnosticsReport::Snapshot decodeJson(const Json& j,
                                       std::type_identity<DiagnosticsReport::Snapshot>);
Json encodeJson(const DiagnosticsReport& report);
DiagnosticsReport decodeJson(const Json& j, std::type_identity<DiagnosticsReport>);

}  // namespace trov
