#include "TrovCore/Transfer/MacWideGate.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "Platform/Cancelled.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

using namespace std::chrono_literals;

std::optional<fs::path> gateFolder(const std::optional<fs::path>& base) {
  if (!base) return std::nullopt;
  fs::path folder = *base / "gate";
  try {
    createFolder(folder);
  } catch (const FileError&) {
    // Opening a slot file fails later and the work then runs ungated.
  }
  return folder;
}

}  // namespace

MacWideGate::MacWideGate(int slots, std::optional<fs::path> baseFolder, Sleeper& sleeper)
    : slots_(std::max(slots, 1)), folder_(gateFolder(baseFolder)), sleeper_(sleeper) {}

MacWideGate& MacWideGate::shared(const std::optional<fs::path>& containerFolder) {
  static MacWideGate gate(sharedSlots, containerFolder);
  return gate;
}

int MacWideGate::highWaterMark() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::optional<FileLock> MacWideGate::take(std::stop_token stop) {
  if (!folder_) return std::nullopt;
  Duration pause = 20ms;
  for (;;) {
    for (int i = 0; i < slots_; ++i) {
      const fs::path file = *folder_ / ("slot-" + std::to_string(i) + ".lock");
      std::optional<FileLock> slot;
      try {
        slot = FileLock::tryAcquire(file, 0600);
      } catch (const FileError&) {
        return std::nullopt;  // cannot open the slot file: run without a slot
      }
      if (slot) {
        std::lock_guard lock(mutex_);
        ++held_;
        peak_ = std::max(peak_, held_);
        return slot;
      }
    }
    try {
      sleeper_.sleep(pause, stop);
    } catch (const Cancelled&) {
      // Not an error here: the check below lets the work run without a slot.
    }
    pause = std::min<Duration>(2 * pause, 500ms);
    if (stop.stop_requested()) return std::nullopt;
  }
}

void MacWideGate::giveBack(std::optional<FileLock>& slot) {
  if (!slot) return;
  {
    std::lock_guard lock(mutex_);
    --held_;
  }
  slot.reset();  // unlocks and closes
}

}  // namespace trov
