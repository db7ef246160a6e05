#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// One write the Finder asked for, recorded in sync.json while it runs.
// Dates are ISO 8601 with whole seconds in the file.
struct SyncOp {
  enum class Kind { upload, folder, rename, move, bin };
  enum class State {
    sending,  // under way
    waiting,  // stopped for a reason that passes by itself
    problem,  // needs the person, or stuck too long
  };

  std::string id;  // kind ":" path; one kind on one path is one operation
  Kind kind = Kind::upload;
  std::string path;        // the item's path in the trov
  std::int64_t bytes = 0;  // what it expects to send
  std::int64_t done = 0;   // sent so far
  State state = State::sending;
  std::optional<std::string> reason;  // why it is not moving
  Date started;
  Date touched;                   // the last time anything happened to it
  std::optional<Date> stoppedAt;  // when it first stopped moving

  bool operator==(const SyncOp&) const = default;

  // A new operation: sending, nothing done, started and touched now.
  static SyncOp make(Kind kind, std::string path, std::int64_t bytes, Date now);

  // The last component of the path; the whole path when it has none.
  std::string name() const;
  // All components but the last, joined with "/"; empty for fewer than two.
  std::string folderPath() const;
  // The second-to-last component; empty for fewer than two.
  std::string folderName() const;
};

std::string_view rawValue(SyncOp::Kind kind);
std::string_view rawValue(SyncOp::State state);
// Exact, case-sensitive; nothing for any other text.
std::optional<SyncOp::Kind> syncOpKindFrom(std::string_view raw);
std::optional<SyncOp::State> syncOpStateFrom(std::string_view raw);

// Ids compare under canonical equivalence: a precomposed accent equals the
// letter followed by its combining mark; otherwise exact and case-sensitive.
bool sameSyncOpID(std::string_view a, std::string_view b);

Json encodeJson(const SyncOp& op);
SyncOp decodeJson(const Json& j, std::type_identity<SyncOp>);

}  // namespace trov
