/*
 * Builds sync operations, derives their display names from the path, and carries them to and from
 * JSON. The two name tables serve both directions: rawValue turns an enumerator into its text for
 * ids and for encodeJson, and the lookups turn the text back for decodeJson. A stored operation is
 * accepted only as a whole, so text outside the tables fails the decode instead of falling back to
 * a default kind or state.
 */
#include "TrovCore/Model/SyncOp.hpp"

#include <array>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"

namespace trov {

namespace {

// Must keep the order of SyncOp::Kind, as stateNames must that of SyncOp::State: position and
// enumerator are converted by a plain cast, so reordering one side alone would change what stored
// text means.
constexpr std::array<std::string_view, 5> kindNames = {"upload", "folder", "rename", "move", "bin"};
constexpr std::array<std::string_view, 3> stateNames = {"sending", "waiting", "problem"};

template <class E, size_t N>
std::optional<E> fromName(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(SyncOp::Kind kind) {
  return kindNames[static_cast<size_t>(kind)];
}
std::string_view rawValue(SyncOp::State state) {
  return stateNames[static_cast<size_t>(state)];
}

std::optional<SyncOp::Kind> syncOpKindFrom(std::string_view raw) {
  return fromName<SyncOp::Kind>(kindNames, raw);
}

std::optional<SyncOp::State> syncOpStateFrom(std::string_view raw) {
  return fromName<SyncOp::State>(stateNames, raw);
}

bool sameSyncOpID(std::string_view a, std::string_view b) {
  // Identical bytes settle it first, which spares the common case the cost of normalising both
  // ids.
  return a == b || canonicalForm(a) == canonicalForm(b);
}

SyncOp SyncOp::make(Kind kind, std::string path, std::int64_t bytes, Date now) {
  SyncOp op;
  // Built before path is moved from below; an upload of "Jobs/a.pdf" gets the id
  // "upload:Jobs/a.pdf".
  op.id = std::string(rawValue(kind)) + ":" + path;
  op.kind = kind;
  op.path = std::move(path);
  op.bytes = bytes;
  op.started = now;
  op.touched = now;
  return op;
}

std::string SyncOp::name() const {
  const auto parts = pathComponents(path);
  return parts.empty() ? path : std::string(parts.back());
}

std::string SyncOp::folderPath() const {
  const auto parts = pathComponents(path);
  std::string out;
  // Components Jobs, Plans and a.pdf give "Jobs/Plans". Writing i + 1 < size, not i < size - 1,
  // keeps an empty list from wrapping the unsigned size round to a huge bound.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string SyncOp::folderName() const {
  const auto parts = pathComponents(path);
  return parts.size() < 2 ? std::string() : std::string(parts[parts.size() - 2]);
}

Json encodeJson(const SyncOp& op) {
  Json j = Json::object();
  json::put(j, "id", op.id);
  json::put(j, "kind", std::string(rawValue(op.kind)));
  json::put(j, "path", op.path);
  json::put(j, "bytes", op.bytes);
  json::put(j, "done", op.done);
  json::put(j, "state", std::string(rawValue(op.state)));
  json::put(j, "reason", op.reason);
  json::putDate(j, "started", op.started, json::DateForm::iso8601);
  json::putDate(j, "touched", op.touched, json::DateForm::iso8601);
  json::putDate(j, "stoppedAt", op.stoppedAt, json::DateForm::iso8601);
  return j;
}

SyncOp decodeJson(const Json& j, std::type_identity<SyncOp>) {
  SyncOp op;
  op.id = json::required<std::string>(j, "id");
  const auto kind = syncOpKindFrom(json::required<std::string>(j, "kind"));
  // The failure has to leave the function here, since the next line dereferences kind; the state
  // check below relies on the same.
  if (!kind) json::fail("unknown kind");
  op.kind = *kind;
  op.path = json::required<std::string>(j, "path");
  op.bytes = json::required<std::int64_t>(j, "bytes");
  op.done = json::required<std::int64_t>(j, "done");
  const auto state = syncOpStateFrom(json::required<std::string>(j, "state"));
  if (!state) json::fail("unknown state");
  op.state = *state;
  op.reason = json::optional<std::string>(j, "reason");
  op.started = json::requiredDate(j, "started", json::DateForm::iso8601);
  op.touched = json::requiredDate(j, "touched", json::DateForm::iso8601);
  op.stoppedAt = json::optionalDate(j, "stoppedAt", json::DateForm::iso8601);
  return op;
}

}  // namespace trov
