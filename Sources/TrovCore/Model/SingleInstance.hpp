#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Files.hpp"

namespace trov {

// Makes sure only one copy of the application runs for a user: a lock file
// in the user's own application folder, and the rule that decides from the
// facts whether this process carries on or stands aside.
namespace SingleInstance {

struct Verdict {
  enum class Kind { standAside, carryOn };
  Kind kind = Kind::carryOn;
  std::string why;  // standAside only: the reason, for the log

  static Verdict standAside(std::string why) { return {Kind::standAside, std::move(why)}; }
  static Verdict carryOn() { return {Kind::carryOn, {}}; }

  bool operator==(const Verdict&) const = default;
};

// <application data folder>/<AppIdentity::folderName()>/running.lock
std::filesystem::path lockPath(const Folders& folders = Folders::fromEnvironment());

// Takes a non-blocking exclusive flock on the file (made 0600 when missing)
// and keeps it until the process ends; the descriptor is close-on-exec, so
// programs the application starts never hold it. False when another process,
// or another descriptor of this one, holds it; true also when the file cannot
// be made at all, so start-up is never blocked by a lock file.
bool takeLock(const std::filesystem::path& path);

// Root never runs; another listed copy wins over the lock; then the lock decides.
Verdict verdict(std::uint32_t euid, const std::vector<std::int32_t>& others, std::int32_t mine,
                bool lockTaken);

}  // namespace SingleInstance

}  // namespace trov
