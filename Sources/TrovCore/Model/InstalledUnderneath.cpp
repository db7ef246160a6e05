/*
 * Reads the version of the bundle on disk and weighs it against the running one. The caller
 * supplies all durations, so decide() keeps no state or clock.
 */
#include "TrovCore/Model/InstalledUnderneath.hpp"

#include "Platform/PropertyList.hpp"

namespace fs = std::filesystem;

namespace trov::InstalledUnderneath {

std::optional<TrovVersion> versionOnDisk(const fs::path& bundle) {
  const auto plist = readPropertyList(bundle / "Contents" / "Info.plist");
  if (!plist) return std::nullopt;
  const PropertyList* version = plist->find("CFBundleVersion");
  if (!version || !version->string()) return std::nullopt;
  return TrovVersion::parse(*version->string());
}

Decision decide(const std::optional<TrovVersion>& running, const std::optional<TrovVersion>& onDisk,
                bool busy, double idleFor, double runningFor, double waitingFor) {
  if (!running || !onDisk || !(*running < *onDisk)) return Decision::nothing;
  if (!busy && idleFor >= idleNeeded && runningFor >= settleAfterLaunch)
    return Decision::restartNow;
  // Reached also while busy, so 90,000 s of waiting during a transfer gives an offer; when the
  // restart conditions hold, the restart wins.
  if (waitingFor >= offerAfter) return Decision::offer;
  return Decision::nothing;
}

}  // namespace trov::InstalledUnderneath
