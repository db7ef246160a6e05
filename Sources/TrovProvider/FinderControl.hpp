#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// The control socket of the running TrovFinder host, which mounts the
// domains of one person. Each request is one JSON object with an "op":
//
//   {"op":"reload"}                              the registry changed: mount and unmount now
//   {"op":"status","domain":D}                   → {"shown":bool,"problem":sentence|null}
//   {"op":"signal","domain":D}                   read the working set's changes
//   {"op":"resolved","domain":D,"code":N}        send again what stopped on error N
//   {"op":"evict","domain":D,"item":I}           drop the held contents of item I
//   {"op":"materialised","domain":D}             → {"items":[{"identifier","filename","size"}]}
//   {"op":"remove","domain":D}                   unmount, forget → {"unsent":path|null}
//   {"op":"identify","path":P}                   → {"domain":D,"identifier":I}
//   {"op":"action","action":A,"paths":[P…]}      run a file-manager action on the items
//
// Every answer holds "ok"; a failure adds "error" (a sentence), "domain" and
// "code" when a provider error says why.
class FinderControl {
 public:
  // $XDG_RUNTIME_DIR/trov-finder/control (the folder is the user's alone);
  // none without an absolute XDG_RUNTIME_DIR.
  static std::optional<std::filesystem::path> standardSocket();

  explicit FinderControl(std::optional<std::filesystem::path> socket = standardSocket());

  // The host's answer; none when no host listens or it does not answer within `within`.
  std::optional<Json> ask(const Json& request, Duration within = std::chrono::seconds(120)) const;
  // Whether a host answers at all.
  bool isRunning() const;

 private:
  std::optional<std::filesystem::path> socket_;
};

}  // namespace trov
