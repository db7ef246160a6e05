/*
 * Sends one local file to the service: it finds the digest, begins an upload, puts the missing
 * chunks, sends the finish and polls until the file has landed. An upload the service has lost is
 * begun again a limited number of times. A FinishHold registered for the file's path delays the
 * finish and can still call the whole send off until its wait has passed. Digests are kept in an
 * extended attribute beside the size and modification time they belong to, which spares reading an
 * unchanged file again.
 */
#include "TrovProvider/TrovUploader.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/TimingMarks.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Transfer/ChunkPlan.hpp"
#include "TrovCore/Transfer/ChunkRetry.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/Patience.hpp"

namespace trov {
namespace {

// Finishes sent for one upload before a service that keeps losing them
// counts as having lost the upload.
constexpr int kFinishesPerUpload = 3;

struct LocalFacts {
  std::int64_t size = 0;
  double mtime = 0;   // seconds since 1970
  std::string stamp;  // size and modification time, exactly
};

// The stamp is built from whole numbers because a double cannot tell neighbouring nanoseconds
// apart at present-day times. Size 12 at 1700000000 s and 5 ns gives "12 1700000000.5": the
// nanoseconds are not padded, so the stamp is good for comparing as text, not for reading as a
// number.
LocalFacts factsOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0)
    throw FileError("Could not read " + file.filename().string() + ".", errno);
  return {
      static_cast<std::int64_t>(info.st_size),
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9,
      std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
          std::to_string(info.st_mtim.tv_nsec)};
}

// "<SHA-256> <stamp>": a digest the file's writer vouched for.
constexpr const char* kVouchedDigest = "user.trov.sha256";
// 32 bytes, written as two hexadecimal characters each.
constexpr std::size_t kDigestLength = 64;

// `read`: set when the file was read through.
std::string digestOf(const std::filesystem::path& file, const LocalFacts& facts,
                     bool* read = nullptr) {
  char value[256];
  // Gives -1 when the attribute is missing, unreadable or longer than the buffer, and all of these
  // lead to reading the file.
  const ssize_t got = ::getxattr(file.c_str(), kVouchedDigest, value, sizeof value);
  // More than 64 bytes guarantees that the separator tested below exists.
  if (got > static_cast<ssize_t>(kDigestLength)) {
    const std::string text(value, static_cast<std::size_t>(got));
    // The stamp must match the file as it is now, so a digest stored for another size or
    // modification time is passed over.
    if (text[kDigestLength] == ' ' && text.substr(kDigestLength + 1) == facts.stamp)
      return text.substr(0, kDigestLength);
  }
  if (read) *read = true;
  return FileHasher::sha256Of(file);
}

bool vouchAs(const std::filesystem::path& file, const std::string& sha256,
             const LocalFacts& facts) {
  // digestOf expects the separator at a fixed place, so a digest of another length could not be
  // read back.
  if (sha256.size() != kDigestLength) return false;
  const std::string value = sha256 + " " + facts.stamp;
  // Flags of 0 create the attribute or replace an old one. Setting it leaves the modification time
  // alone, so the stamp just written still matches.
  return ::setxattr(file.c_str(), kVouchedDigest, value.data(), value.size(), 0) == 0;
}

std::string somethingElseAt(const std::string& path) {
  return "Something else is already at " + path + ".";
}

void throwIfStopped(std::stop_token stop) {
  if (stop.stop_requested()) throw Cancelled();
}

// The holds of the whole process, found by path. Paths are compared as written, not resolved, so a
// hold works only if the send is given the same spelling.
struct FinishHolds {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<FinishHold>> byFile;
};

FinishHolds& finishHolds() {
  static FinishHolds holds;
  return holds;
}

}  // namespace

// Keeps one step for waitOut to run before its timed wait; a second call replaces the first.
void FinishHold::after(std::function<bool(std::stop_token)> first) {
  std::lock_guard lock(mutex_);
  first_ = std::move(first);
}

// True means the finish may go out. False means the hold was let go, the first step refused, or
// the caller stopped.
bool FinishHold::waitOut(std::stop_token stop) {
  std::function<bool(std::stop_token)> first;
  {
    std::lock_guard lock(mutex_);
    if (passed_) return true;
    // Copied so that it runs without the lock; otherwise letGo and lettingGo would block for as
    // long as it takes.
    first = first_;
  }
  if (first && !first(stop)) return false;
  std::unique_lock lock(mutex_);
  // Checked again because another thread may have got through while the lock was free.
  if (passed_) return true;
  changed_.wait_until(lock, stop, until_, [&] { return gone_; });
  // The wait ends by being let go, by a stop or by reaching the time. If it is still early and
  // nobody let go, it was a stop; a stop seen only after that time no longer counts here.
  if (gone_ || std::chrono::steady_clock::now() < until_) return false;  // let go, or stopped
  // Set under the same lock in which letGo sets gone_, so just one of them wins: once this is
  // true, letGo returns false.
  passed_ = true;
  return true;
}

bool FinishHold::letGo() {
  {
    std::lock_guard lock(mutex_);
    if (passed_) return false;
    gone_ = true;
  }
  changed_.notify_all();
  // Requested after gone_ is set, so a send cut short by this stop finds lettingGo() true and
  // drops its upload. It is also outside the lock, because stop callbacks run right here on this
  // thread.
  letGo_.request_stop();
  return true;
}

bool FinishHold::lettingGo() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

std::shared_ptr<void> FinishHold::holdSendsOf(const std::filesystem::path& file,
                                              std::shared_ptr<FinishHold> hold) {
  FinishHolds& holds = finishHolds();
  const std::weak_ptr<FinishHold> held = hold;
  {
    std::lock_guard lock(holds.mutex);
    holds.byFile[file] = std::move(hold);
  }
  // Takes away this hold only: a later one of the same file stays.
  return std::shared_ptr<void>(nullptr, [file, held](void*) {
    FinishHolds& all = finishHolds();
    std::lock_guard lock(all.mutex);
    const auto it = all.byFile.find(file);
    // Neither owning before the other means both share one owner. This comparison works even when
    // the hold has already been destroyed, where locking the weak pointer would give only null.
    if (it != all.byFile.end() && !it->second.owner_before(held) && !held.owner_before(it->second))
      all.byFile.erase(it);
  });
}

std::shared_ptr<FinishHold> FinishHold::of(const std::filesystem::path& file) {
  FinishHolds& holds = finishHolds();
  std::lock_guard lock(holds.mutex);
  const auto it = holds.byFile.find(file);
  return it == holds.byFile.end() ? nullptr : it->second;
}

TrovUploader::TrovUploader(std::shared_ptr<TrovAPI> api)
    : api(std::move(api)),
      gate(&UploadGate::shared()),
      macWide(&MacWideGate::shared(SharedStore::folder())),
      retryPause(ChunkRetry::pause),
      clock(&SystemClock::shared()),
      sleeper(&SystemClock::shared()) {}

void TrovUploader::send(const std::filesystem::path& file, const std::string& path, bool replace,
                        const std::shared_ptr<Progress>& progress, std::stop_token stop) const {
  const LocalFacts facts = factsOf(file);
  const std::string sha256 = digestOf(file, facts);
  timingMark("uploader: digest known");
  // An empty file counts as one unit, so its progress has something to complete.
  const std::int64_t whole = std::max<std::int64_t>(facts.size, 1);
  if (progress) progress->setTotalUnitCount(whole);

  // A hold let go stops the chunks as the caller's stop does. The begins
  // and the drop keep the caller's own: an upload the service began is
  // always known here, so it can be dropped.
  const auto hold = FinishHold::of(file);
  // Declared before the two callbacks that refer to it, so it is destroyed after them.
  std::stop_source sending;
  const auto relay = [&sending] { sending.request_stop(); };
  const std::stop_callback callerStops(stop, relay);
  std::optional<std::stop_callback<decltype(relay)>> holdStops;
  if (hold) holdStops.emplace(hold->letGoToken(), relay);
  const std::stop_token chunkStop = sending.get_token();
  const auto heldOut = [&] {
    if (!hold) return true;
    const bool kept = hold->waitOut(stop);
    timingMark(kept ? "uploader: hold waited out" : "uploader: hold let go");
    return kept;
  };

  auto begin = [&] { return api->begin(path, facts.size, sha256, facts.mtime, replace, stop); };
  BeginResult answer = begin();
  // Without replace the name is simply taken. With replace the begin is sent once more, and a
  // second conflict ends in the 409 below.
  if (answer.as<BeginResult::Conflict>()) {
    if (!replace) throw TrovAPIError::nameTaken(somethingElseAt(path));
    answer = api->begin(path, facts.size, sha256, facts.mtime, true, stop);
  }

  // Counts begins after the first. Lost uploads are retried at 0 and 1 and given up at 2, so at
  // most three uploads are tried.
  for (int freshBegins = 0;;) {
    if (answer.as<BeginResult::Exists>()) {
      // No bytes need sending, but the hold still decides whether this send counts. There is no
      // upload to drop yet.
      if (!heldOut()) throw Cancelled();
      if (progress) progress->setCompletedUnitCount(whole);
      return;
    }
    if (answer.as<BeginResult::Conflict>()) throw TrovAPIError::server(409, somethingElseAt(path));
    // Refers into answer, which may therefore be assigned anew only after the last use of start.
    const auto& start = *answer.as<BeginResult::Start>();
    const ChunkPlan plan(facts.size, start.chunkSize);
    // Chunks the service already has count as done from the beginning.
    if (progress) progress->setCompletedUnitCount(plan.bytesDone(start.have));
    try {
      sendChunks(file, start.uploadID, plan, start.have, progress, chunkStop);
      if (!heldOut()) throw Cancelled();
      // Once the hold has passed it can no longer be let go, so from here only the caller's stop
      // can act through this token.
      land(start.uploadID, path, chunkStop);
      return;
    } catch (...) {
      // Asked before the error is looked at, since a let-go hold can surface as whatever the
      // interrupted call threw. The drop takes the caller's token because chunkStop has already
      // been triggered.
      if (hold && hold->lettingGo()) {
        drop(start.uploadID, stop);
        throw Cancelled();
      }
      // Thrown again to sort it by type; anything but a TrovAPIError leaves send unchanged.
      try {
        throw;
      } catch (const TrovAPIError& e) {
        if (!e.beginsAgain() || freshBegins >= 2) throw;
      }
    }
    ++freshBegins;
    answer = begin();
  }
}

// The stamp is taken now, so the file must already be in its final state: a later change of size
// or time voids the digest.
bool TrovUploader::vouch(const std::filesystem::path& file, const std::string& sha256) {
  return vouchAs(file, sha256, factsOf(file));
}

std::string TrovUploader::sha256Of(const std::filesystem::path& file) {
  const LocalFacts facts = factsOf(file);
  bool read = false;
  std::string sha256 = digestOf(file, facts, &read);
  // As the file was before it was read: changed meanwhile, it is read again.
  if (read) vouchAs(file, sha256, facts);
  return sha256;
}

void TrovUploader::sendChunks(const std::filesystem::path& file, const std::string& uploadID,
                              const ChunkPlan& plan, const std::vector<std::int64_t>& have,
                              const std::shared_ptr<Progress>& progress,
                              std::stop_token stop) const {
  const std::int64_t whole = std::max<std::int64_t>(plan.fileSize(), 1);
  std::int64_t done = plan.bytesDone(have);
  for (std::int64_t index : plan.missing(have)) {
    throwIfStopped(stop);
    const auto range = plan.range(index);
    const std::int64_t length = range.upper - range.lower;
    // Attempts count from 1, so triesPerChunk includes the first; the last error goes to the
    // caller.
    for (int attempt = 1;; ++attempt) {
      try {
        sendChunk(index, file, uploadID, range.lower, length, stop);
        break;
      } catch (...) {
        const auto error = std::current_exception();
        if (attempt >= triesPerChunk || !ChunkRetry::worthAnotherGo(error)) throw;
      }
      // With no retryPause set, the pause is one second.
      sleeper->sleep(Patience::pauseDuration(retryPause ? retryPause(attempt) : 1.0), stop);
    }
    done += length;
    if (progress) progress->setCompletedUnitCount(std::min(done, whole));
  }
}

void TrovUploader::sendChunk(std::int64_t index, const std::filesystem::path& file,
                             const std::string& uploadID, std::int64_t offset, std::int64_t length,
                             std::stop_token stop) const {
  // The Mac-wide slot first, then the in-process place; both are given
  // back after every attempt, so no pause or landing holds one.
  macWide->run(
      [&] {
        gate->run([&] {
          if (timingMarksOn()) timingMark("uploader: chunk " + std::to_string(index));
          api->putChunk(
              uploadID, index, file, offset, length, nullptr, [](std::int64_t) {}, stop);
        });
      },
      stop);
}

void TrovUploader::land(const std::string& uploadID, const std::string& path,
                        std::stop_token stop) const {
  timingMark("uploader: finish");
  api->finish(uploadID, stop);
  int finishes = 1;
  // Runs from the first finish on a monotonic clock, so setting the system time does not move it.
  // Finishes sent again do not extend it.
  const MonoTime deadline = clock->monotonicNow() + Patience::pauseDuration(landingTimeout);
  // A poll interval of 2 gives waits of 2, 3, 4.5, 5, 5 and so on; one of 8 stays at 8 instead of
  // being cut to 5.
  const double longest = std::max(5.0, pollInterval);
  double wait = pollInterval;
  for (;;) {
    if (clock->monotonicNow() >= deadline)
      throw TrovAPIError::server(504,
                                 "The trov is still checking " + path +
                                     ". It will finish on its own; the file manager will show it "
                                     "when it has.");
    throwIfStopped(stop);
    const UploadStatus status = api->status(uploadID, stop);
    timingMark("uploader: status answered");
    if (status.state == UploadStatus::State::done) return;
    if (status.state == UploadStatus::State::failed)
      throw TrovAPIError::server(500, status.error.value_or("The file did not land in the trov."));
    if (status.state == UploadStatus::State::open) {
      // The service acknowledged the finish and then lost it (a restart,
      // say): it would wait for ever for a finish that never comes again.
      // After the last try the upload counts as lost and is begun afresh.
      if (finishes == kFinishesPerUpload) throw TrovAPIError::uploadGone();
      // An open answer after the first or second finish sends another, and one after the third
      // gives up. The status is then asked again without a pause.
      api->finish(uploadID, stop);
      ++finishes;
      continue;
    }
    sleeper->sleep(Patience::pauseDuration(wait), stop);
    wait = std::min(wait * 1.5, longest);
  }
}

void TrovUploader::drop(const std::string& uploadID, std::stop_token stop) const {
  // Best effort: a drop that fails leaves the service an open upload, as
  // any send cut short does.
  try {
    // Errors are swallowed so that send can go on to throw its own Cancelled.
    api->cancel(uploadID, stop);
  } catch (...) {
  }
}

}  // namespace trov
