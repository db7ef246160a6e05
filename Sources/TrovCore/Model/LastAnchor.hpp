#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace trov {

// The last change-feed cursor handed to the system as sync anchor, one per
// server, root and enumerated folder, in anchors.json. Every read and every
// read-modify-write holds an exclusive flock on ".anchors.lock".
class LastAnchor {
 public:
  using Folder = std::optional<std::filesystem::path>;

  static constexpr std::string_view pending = "pending";
  static constexpr std::string_view fileName = "anchors.json";
  static constexpr std::string_view lockName = ".anchors.lock";

  // "pending:" and the date's whole seconds since 1970.
  static std::string pendingNow(Date date);
  // "pending" or "pending:…"; false for an absent or empty anchor.
  static bool isPending(const std::optional<std::string>& anchor);
  // The cursor "%.6f|0" from which to read the feed again: the placeholder's
  // time (or now) less `lookingBack` seconds, never below 0.
  static std::string startFor(std::string_view anchor, double lookingBack, Date now);
  // lower-cased server "#" rootID "#" container.
  static std::string key(std::string_view server, std::int64_t rootID, std::int64_t container);

  // Stores a real anchor (never a placeholder or an empty one).
  static void keep(std::string_view anchor, std::string_view key, const Folder& folder);
  static std::optional<std::string> last(std::string_view key, const Folder& folder);
  // What to hand to the system: the service's cursor (kept), else the last
  // one kept, else a placeholder made now.
  static std::string answer(const std::optional<std::string>& trovSaid, std::string_view key,
                            const Folder& folder, Date now);
  // Removes anchors.json without the lock; failures are ignored.
  static void forgetAll(const Folder& folder);
};

}  // namespace trov
