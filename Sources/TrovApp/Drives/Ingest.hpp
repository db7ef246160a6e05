#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Uuid.hpp"

namespace trov {

// A drive offered for ingest and not yet started.
struct IngestDraft {
  Uuid id;
  std::filesystem::path volume;  // root of the mounted volume
  std::string name;              // the volume's name, else the last part of its path
  std::optional<std::string> uuid{};
  bool operator==(const IngestDraft&) const = default;
};

// The result of an ingest job, for the result sheet.
struct IngestOutcome {
  Uuid id;
  std::string drive;
  std::string destination;  // empty: the top of the trov
  std::filesystem::path volume;
  std::int64_t checked = 0;  // sent in this job and checked by the service
  std::int64_t already = 0;  // the service already had them
  std::int64_t failed = 0;
  bool operator==(const IngestOutcome&) const = default;
};

}  // namespace trov
