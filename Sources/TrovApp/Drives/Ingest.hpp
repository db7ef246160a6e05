#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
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
  std::int64_t failed = 0;   // did not go in, conflicts included
  // The person finished without the failed files: they stay counted in
  // `failed`, and `told` says whether the service heard of the end (none
  // while it is being told).
  bool finishedWithout = false;
  std::optional<bool> told{};
  bool operator==(const IngestOutcome&) const = default;
};

// Why an ingest cannot start.
class IngestError : public std::runtime_error {
 public:
  enum class Kind { busy };
  static constexpr const char* busyText =
      "Trov is still sending other files. Start the ingest when they're done.";
  static IngestError busy() { return IngestError(Kind::busy); }
  Kind kind() const { return kind_; }

 private:
  explicit IngestError(Kind kind) : std::runtime_error(busyText), kind_(kind) {}
  Kind kind_;
};

}  // namespace trov
