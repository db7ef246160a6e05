#pragma once

#include <optional>

#include "Platform/Files.hpp"
#include "TrovCore/Update/TrovVersion.hpp"

namespace trov {

// Notices a newer copy of the application installed over the running one,
// and decides whether to restart into it now, offer the restart, or wait.
namespace InstalledUnderneath {

enum class Decision { nothing, restartNow, offer };

inline constexpr double idleNeeded = 600;         // seconds without input before restarting unasked
inline constexpr double settleAfterLaunch = 300;  // seconds running before restarting unasked
inline constexpr double offerAfter = 86400;       // seconds a newer copy waits before it is offered

// The "CFBundleVersion" text of the bundle's Contents/Info.plist as a
// version; nothing on any failure.
std::optional<TrovVersion> versionOnDisk(const std::filesystem::path& bundle);

// Restart unasked only when nothing moves and the machine has been idle and
// the application settled; after a day of waiting, offer instead. Durations
// in seconds; one that is not a number satisfies no test.
Decision decide(const std::optional<TrovVersion>& running, const std::optional<TrovVersion>& onDisk,
                bool busy, double idleFor, double runningFor, double waitingFor);

}  // namespace InstalledUnderneath

}  // namespace trov
