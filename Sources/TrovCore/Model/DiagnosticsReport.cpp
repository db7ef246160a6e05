/*
 * Converts the diagnostics report and its nested snapshot to JSON objects and back. The report's
 * two functions leave the snapshot to the snapshot's own pair. Encoder and decoder spell each key
 * separately, so a key renamed in one must be renamed in the other.
 */
#include "TrovCore/Model/DiagnosticsReport.hpp"

#include "Platform/Json.hpp"

namespace trov {

Json encodeJson(const DiagnosticsReport::Snapshot& s) {
  Json j = Json::object();
  json::put(j, "permissions", s.permissions);
  json::put(j, "queued", s.queued);
  json::put(j, "problems", s.problems);
  json::put(j, "problem_reasons", s.problem_reasons);
  json::put(j, "waiting", s.waiting);
  json::put(j, "finder", s.finder);
  json::put(j, "free_bytes", s.free_bytes);
  json::put(j, "lan_nodes", s.lan_nodes);
  json::put(j, "updater", s.updater);
  return j;
}

DiagnosticsReport::Snapshot decodeJson(const Json& j,
                                       std::type_identity<DiagnosticsReport::Snapshot>) {
  DiagnosticsReport::Snapshot s;
  s.permissions = json::required<std::map<std::string, std::string>>(j, "permissions");
  s.queued = json::required<std::int64_t>(j, "queued");
  s.problems = json::required<std::int64_t>(j, "problems");
  s.problem_reasons = json::required<std::vector<std::string>>(j, "problem_reasons");
  s.waiting = json::required<std::int64_t>(j, "waiting");
  s.finder = json::required<std::string>(j, "finder");
  // The one key read as optional: a snapshot without "free_bytes" still decodes, with the field
  // left empty.
  s.free_bytes = json::optional<std::int64_t>(j, "free_bytes");
  s.lan_nodes = json::required<std::int64_t>(j, "lan_nodes");
  s.updater = json::required<std::string>(j, "updater");
  return s;
}

Json encodeJson(const DiagnosticsReport& r) {
  Json j = Json::object();
  json::put(j, "app_version", r.app_version);
  json::put(j, "os_version", r.os_version);
  json::put(j, "logs", r.logs);
  json::put(j, "snapshot", r.snapshot);
  return j;
}

DiagnosticsReport decodeJson(const Json& j, std::type_identity<DiagnosticsReport>) {
  // These values are matched to fields by position, so they must keep the order in which the
  // struct declares them. The two versions are both strings, and swapping them would still
  // compile.
  return DiagnosticsReport{json::required<std::string>(j, "app_version"),
                           json::required<std::string>(j, "os_version"),
                           json::required<std::map<std::string, std::string>>(j, "logs"),
                           json::required<DiagnosticsReport::Snapshot>(j, "snapshot")};
}

}  // namespace trov
