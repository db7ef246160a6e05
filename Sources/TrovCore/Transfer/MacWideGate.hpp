#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Platform/Clock.hpp"
#include "Platform/Files.hpp"

namespace trov {

// Limits how many pieces of upload work run at once across every process of
// this user that links the core: the application and both extensions. A slot
// is an exclusive flock on one of the files "slot-N.lock" in the folder
// "gate" of the shared container; the system drops it when its holder closes
// the file or dies. Two holders in one process exclude each other too, since
// each opens the file on its own.
//
// The gate never fails the work: without a folder, with a slot file that
// cannot be opened, or when the wait is cancelled, the work runs without a
// slot.
class MacWideGate {
 public:
  static constexpr int sharedSlots = 3;

  // `baseFolder`: where the folder "gate" is made; none lets everything
  // through. Fewer than 1 slot counts as 1.
  MacWideGate(int slots, std::optional<std::filesystem::path> baseFolder,
              Sleeper& sleeper = SystemClock::shared());
  MacWideGate(const MacWideGate&) = delete;
  MacWideGate& operator=(const MacWideGate&) = delete;

  // The process's gate of sharedSlots slots in the shared container. Made by
  // the first call; a process has one container, so later calls pass the
  // same folder (or none, when there is no container).
  static MacWideGate& shared(const std::optional<std::filesystem::path>& containerFolder);

  // Takes a slot (waiting, with pauses growing from 20 ms to 500 ms, while
  // all are busy), runs `work`, gives the slot back however the work ends and
  // returns its result. A stop on `stop` ends the wait, not the work.
  template <class Work>
  std::invoke_result_t<Work&> run(Work&& work, std::stop_token stop = {}) {
    struct Held {
      MacWideGate& gate;
      std::optional<FileLock> slot;
      ~Held() { gate.giveBack(slot); }
    } held{*this, take(stop)};
    return work();
  }

  // The most slots this process held at once.
  int highWaterMark() const;
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  std::optional<FileLock> take(std::stop_token stop);
  void giveBack(std::optional<FileLock>& slot);

  const int slots_;
  const std::optional<std::filesystem::path> folder_;
  Sleeper& sleeper_;
  mutable std::mutex mutex_;
  int peak_ = 0;
  int held_ = 0;
};

}  // namespace trov
