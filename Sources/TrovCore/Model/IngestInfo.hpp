#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// The part of a job that imports a whole drive or camera card. Made from its
// first eight fields; `reported` starts false.
struct IngestInfo {
  std::int64_t id = 0;       // the service's ingest id
  std::string drive{};       // the drive's name as shown
  std::string volumePath{};  // where the drive is mounted
  std::optional<std::string> volumeUUID{};
  bool emailMe = false;
  bool keepAwake = false;
  std::vector<std::string> leftOut{};  // top-level entries left out of the import
  Date startedAt{};
  bool reported = false;  // the end has been reported to the service

  // The path relative to the drive: what follows volumePath and "/", or the
  // path unchanged when it does not lie under the drive (exact comparison).
  std::string source(std::string_view localPath) const;
  // Whether anything exists at volumePath (the drive is mounted).
  bool driveIsHere() const;
  // "Plug CARD back in to carry on. Nothing is lost."
  std::string waitingLine() const;

  bool operator==(const IngestInfo&) const = default;
};

Json encodeJson(const IngestInfo& ingest);
IngestInfo decodeJson(const Json& j, std::type_identity<IngestInfo>);

}  // namespace trov
