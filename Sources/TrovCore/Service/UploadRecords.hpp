#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Platform/JsonFwd.hpp"

namespace trov {

// The service's answer to beginning an upload. Built by the begin request,
// never coded to JSON.
struct BeginResult {
  // The upload is open; `have` lists the chunks the service already holds.
  struct Start {
    std::string uploadID;
    std::int64_t chunkSize = 0;
    std::vector<std::int64_t> have;
    bool operator==(const Start&) const = default;
  };
  // A different file already has the path.
  struct Conflict {
    std::optional<std::int64_t> existingSize;
    std::optional<double> existingMtime;  // seconds since 1970
    bool operator==(const Conflict&) const = default;
  };
  // The very same file is already there.
  struct Exists {
    bool operator==(const Exists&) const = default;
  };

  std::variant<Start, Conflict, Exists> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  bool operator==(const BeginResult&) const = default;
};

// The state of one upload at the service: "done" once checked, "failed" when
// the service gave up.
struct UploadStatus {
  // Where the service is with the upload. Only done and failed are final;
  // a state the client does not know (another spelling included) is
  // `unknown` and means "not yet".
  enum class State { open, checking, done, failed, unknown };
  static std::string rawValue(State state);
  static std::optional<State> from(std::string_view rawValue);

  State state = State::unknown;
  std::optional<std::int64_t> received{};
  std::optional<std::int64_t> total{};
  std::optional<std::string> error{};

  bool operator==(const UploadStatus&) const = default;
};

Json encodeJson(const UploadStatus& status);
UploadStatus decodeJson(const Json& j, std::type_identity<UploadStatus>);

// The answer to beginning a drive ingest. Read only.
struct IngestStart {
  std::int64_t id = 0;  // "ingest_id"
  bool fits = false;
  std::optional<std::int64_t> free{};

  bool operator==(const IngestStart&) const = default;
};

IngestStart decodeJson(const Json& j, std::type_identity<IngestStart>);

// One file reported when an ingest finishes. Written only.
struct IngestFile {
  std::string source{};  // the path on the drive
  std::string path{};    // the path in the trov
  std::int64_t size = 0;
  std::string why{};

  bool operator==(const IngestFile&) const = default;
};

Json encodeJson(const IngestFile& file);

}  // namespace trov
