#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/Progress.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/MacWideGate.hpp"
#include "TrovCore/Transfer/UploadGate.hpp"

namespace trov {

class ChunkPlan;

// The moment a new file's first send waits before it may land. The send
// may begin and send its chunks meanwhile; only its finish (or taking the
// trov's word that it already holds the file) waits the moment out. When
// the file is renamed, removed or written again within it, its writer lets
// the hold go: the send stops and lands nothing, and the file is sent
// again as it then is. So a file that lives under a temporary name for a
// moment (a download's ".part", rsync's and git's scratch names) never
// lands under it, and a large one's send does not wait for the moment.
class FinishHold {
 public:
  explicit FinishHold(std::chrono::steady_clock::time_point until) : until_(until) {}
  FinishHold(const FinishHold&) = delete;
  FinishHold& operator=(const FinishHold&) = delete;

  // Waits until the moment is over. True when it passed with the hold
  // kept (and from then on the hold can no longer be let go); false when
  // it was let go or `stop` was requested first.
  bool waitOut(std::stop_token stop = {});
  // Sends also wait for `first` before the moment: a wait that returns
  // false when its stop token is stopped first.
  void after(std::function<bool(std::stop_token)> first);
  // The file changed: true when the moment had not yet been waited out.
  // The send's stop token (`letGoToken`) is then stopped.
  bool letGo();
  bool lettingGo() const;
  std::stop_token letGoToken() const { return letGo_.get_token(); }

  // While the returned handle lives, sends of `file` in this process wait
  // for `hold` before they land.
  [[nodiscard]] static std::shared_ptr<void> holdSendsOf(const std::filesystem::path& file,
                                                         std::shared_ptr<FinishHold> hold);
  // The hold on sends of `file`, or null.
  static std::shared_ptr<FinishHold> of(const std::filesystem::path& file);

 private:
  const std::chrono::steady_clock::time_point until_;
  std::function<bool(std::stop_token)> first_;  // the mutex guards it
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool passed_ = false;
  bool gone_ = false;
  std::stop_source letGo_;
};

// Puts one local file into the trov at one path for the file manager's
// side: hash, begin, the chunks the service lacks (one at a time, each
// inside the Mac-wide and the in-process gates, retried after passing
// failures), begin afresh when the service lost the upload (twice at
// most), finish (again when the service reports the upload still open,
// three finishes at most before it counts as lost), then wait for the
// service's check. Keeps no state; runs
// on the caller's thread; copies share the gates.
struct TrovUploader {
  std::shared_ptr<TrovAPI> api;
  double landingTimeout = 1200;  // seconds
  double pollInterval = 0.5;     // seconds, the first pause between polls
  UploadGate* gate = nullptr;
  MacWideGate* macWide = nullptr;
  int triesPerChunk = 3;
  // Seconds to pause after the failed attempt whose number it is given.
  std::function<double(int)> retryPause;
  const Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;

  // The defaults: the process's shared gates (the Mac-wide one in the
  // shared container), 3 tries a chunk pausing 1 s (3 s after the third
  // try), and the system clock.
  explicit TrovUploader(std::shared_ptr<TrovAPI> api);

  // Returns once the service holds the file at `path` and has checked it,
  // or already held the same content there. A send of a file with a
  // FinishHold waits for it before it lands; when the hold is let go, it
  // drops the upload begun with the service and throws Cancelled. `progress` gets the file's size
  // (at least 1) as total and the bytes of whole chunks as they land.
  // Throws the service's errors, the uploader's own TrovAPIErrors (409,
  // 500, 504, nameTaken), file and plan errors, or Cancelled.
  void send(const std::filesystem::path& file, const std::string& path, bool replace,
            const std::shared_ptr<Progress>& progress, std::stop_token stop) const;

  // The writer of `file` vouches for its SHA-256, taken as it wrote it.
  // Kept with the file (an extended attribute naming the size and
  // modification time it speaks for), it stands in for hashing the file in
  // `send` while the file is unchanged. False when the file's file system
  // keeps no such attribute.
  static bool vouch(const std::filesystem::path& file, const std::string& sha256);
  // The SHA-256 `send` gives for `file`: the one vouched for while it
  // holds, or else the file's own, read through and vouched for from then on.
  static std::string sha256Of(const std::filesystem::path& file);

 private:
  void sendChunks(const std::filesystem::path& file, const std::string& uploadID,
                  const ChunkPlan& plan, const std::vector<std::int64_t>& have,
                  const std::shared_ptr<Progress>& progress, std::stop_token stop) const;
  void sendChunk(std::int64_t index, const std::filesystem::path& file, const std::string& uploadID,
                 std::int64_t offset, std::int64_t length, std::stop_token stop) const;
  void land(const std::string& uploadID, const std::string& path, std::stop_token stop) const;
  // Tells the service an upload will not be finished, so it keeps no chunks for it.
  void drop(const std::string& uploadID, std::stop_token stop) const;
};

}  // namespace trov
