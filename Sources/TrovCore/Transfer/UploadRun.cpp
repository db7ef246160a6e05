#include "TrovCore/Transfer/UploadRun.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/UniqueFd.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

namespace {

constexpr std::int64_t kHashProgressStep = 8 * 1024 * 1024;

// How many times a finish is sent for one upload that the service keeps
// reporting open, before the upload counts as lost.
constexpr int kFinishesPerUpload = 3;

// Throws EngineError missing when the file is gone, changed when it no
// longer has the size and modification time its hash was taken with.
void throwIfFileChanged(const std::filesystem::path& file, std::int64_t size, double mtime) {
  const auto now = FileHasher::stampOf(file);
  if (!now) throw TransferEngine::EngineError::missing();
  if (!now->matches({size, mtime})) throw TransferEngine::EngineError::changed();
}

std::string wholeSeconds(double seconds) {
  return std::to_string(static_cast<std::int64_t>(seconds));
}

}  // namespace

// The chunk sends of one file: the chunk workers report each chunk that
// landed or the first failure, and the run waits until every one has ended.
struct UploadRun::ChunkGroup {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::int64_t> landed;
  std::exception_ptr failure;
  std::int64_t outstanding = 0;  // handed to the workers and not yet ended
  std::stop_source stop;         // the run's stop, or a sibling's failure
};

void UploadRun::Reporter::hashed(const HashAhead::Hashed& made, bool readWhole) {
  change([made, readWhole](TransferItem& i) {
    takeHash(i, made.sha256, made.size, made.mtime, readWhole);
  });
}

void UploadRun::Reporter::uploading(const std::string& uploadID, std::int64_t chunkSize,
                                    std::vector<std::int64_t> done) {
  change([uploadID, chunkSize,
          done = std::move(done)](TransferItem& i) { takeUpload(i, uploadID, chunkSize, done); },
         true);
}

void UploadRun::takeHash(TransferItem& item, std::string_view sha256, std::int64_t size,
                         double mtime, bool readWhole) {
  // Read whole, the file was hashed in the time the change takes to
  // travel: its hashing state goes with the hash.
  if (readWhole) item.state = ItemState::hashing;
  item.sha256 = std::string(sha256);
  item.size = size;
  item.mtime = mtime;
}

void UploadRun::takeUpload(TransferItem& item, std::string_view uploadID, std::int64_t chunkSize,
                           std::vector<std::int64_t> done) {
  item.state = ItemState::uploading;
  item.uploadID = std::string(uploadID);
  item.chunkSize = chunkSize;
  item.error.reset();
  item.doneChunks = std::move(done);
}

UploadRun::UploadRun(Setup setup, const Means& means, Reporter& reporter)
    : setup_(std::move(setup)), means_(means), reporter_(reporter), file_(setup_.item.localPath) {}

template <class T>
T UploadRun::retrying(std::string_view step, std::string_view subject,
                      const std::function<T()>& call) {
  // The label ("begin " and the path, say) is put together only for a retry's line.
  return setup_.retry.run<T>([&](std::int64_t) { return call(); },
                             [&](const std::string& why, double pause) {
                               means_.log.write(std::string(step) + " " + std::string(subject) +
                                                " did not get through (" + why +
                                                "); trying again in " + wholeSeconds(pause) + " s");
                             },
                             means_.sleeper, setup_.stop);
}

void UploadRun::refreshStaleHash() {
  // A hash kept from an earlier run speaks for the file as it was then. When
  // the file has changed since it was added, its hash, size and time are
  // taken afresh and any upload of the old content is dropped; otherwise the
  // trov would be told the old hash for the new bytes.
  TransferItem& item = setup_.item;
  if (!item.sha256) return;
  const auto now = FileHasher::stampOf(file_);
  if (!now || now->matches({item.size, item.mtime})) return;
  item.sha256.reset();
  item.uploadID.reset();
  item.size = now->size;
  item.mtime = now->mtime;
  reporter_.change([now = *now](TransferItem& i) {
    i.size = now.size;
    i.mtime = now.mtime;
    i.sha256.reset();
    i.uploadID.reset();
    i.chunkSize.reset();
    i.doneChunks.clear();
  });
}

void UploadRun::hash() {
  TransferItem& item = setup_.item;
  std::optional<HashAhead::Hashed> made;
  bool readWhole = false;
  if (item.size <= kReadWhole) {
    // A small file is read once, here, and hashed from memory: going by
    // the hasher ahead would cost a second opening and reading of the file
    // and a hand-over between threads, more than its hash takes.
    made = hashWhole();
    readWhole = made.has_value();
  } else {
    made = means_.hashes.take(item.id, setup_.stop);
    if (made) {
      // Made while the files before it were sent: good while the file is as
      // it was then.
      const auto now = FileHasher::stampOf(file_);
      if (!now || !now->matches({made->size, made->mtime})) made.reset();
    }
  }
  if (!made) {
    reporter_.change([](TransferItem& i) { i.state = ItemState::hashing; });
    made = hashStreamed();
  }
  item.sha256 = made->sha256;
  item.size = made->size;
  item.mtime = made->mtime;
  reporter_.hashed(*made, readWhole);
  if (hashingShown_) reporter_.hashing(std::nullopt);
}

std::optional<HashAhead::Hashed> UploadRun::hashWhole() {
  const UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  const bool opened = fd && ::fstat(fd.get(), &st) == 0;
  if (!opened || st.st_size > kReadWhole) {
    // Gone, unreadable or grown past reading whole: the streamed hashing
    // says which, from the hashing state like any file.
    return std::nullopt;
  }
  const FileHasher::Stamp before = FileHasher::stampOf(st);
  // One byte more than the file holds, so a file that grew since it was
  // looked at shows it in the same read. A change after the read does not
  // matter: the chunks are sent from these bytes, which land as read.
  // Each thread reads its small files into one buffer of its own, kept from
  // run to run (a run's bytes are sent before it returns): a new one for
  // each file was a large allocation, which sweeps the thread's free lists,
  // and its free.
  thread_local const std::unique_ptr<std::byte[]> kept(new std::byte[kReadWhole + 1]);
  char* const bytes = reinterpret_cast<char*>(kept.get());
  const auto wanted = static_cast<std::size_t>(before.size) + 1;
  // A failure still shows the hashing state first, as any file's does.
  auto fail = [&](const TransferEngine::EngineError& error) {
    reporter_.change([](TransferItem& i) { i.state = ItemState::hashing; });
    throw error;
  };
  std::size_t have = 0;
  while (have < wanted) {
    const ssize_t got = ::read(fd.get(), bytes + have, wanted - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(TransferEngine::EngineError::unreadable(file_.filename().string()));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (have == static_cast<std::size_t>(before.size)) break;
  }
  if (have != static_cast<std::size_t>(before.size)) fail(TransferEngine::EngineError::changed());
  HashAhead::Hashed hashed{FileHasher::sha256(std::string_view(bytes, have)), before.size,
                           before.mtime};
  held_ = kept.get();
  heldSize_ = have;
  return hashed;
}

HashAhead::Hashed UploadRun::hashStreamed() {
  // The size and time that go with the hash are the file's as it is read
  // now, not as it was when it was added: it may have grown or shrunk since.
  const auto before = FileHasher::stampOf(file_);
  if (!before) throw TransferEngine::EngineError::missing();
  std::int64_t published = 0;
  std::int64_t hashed = 0;
  std::string sha;
  try {
    sha = FileHasher::sha256Of(file_, [&](std::int64_t read) {
      hashed = read;
      if (read - published >= kHashProgressStep) {
        published = read;
        hashingShown_ = true;
        reporter_.hashing(read);
      }
      return !setup_.stop.stop_requested();
    });
  } catch (const FileError&) {
    throw TransferEngine::EngineError::unreadable(file_.filename().string());
  }
  if (hashed != before->size) throw TransferEngine::EngineError::changed();
  throwIfFileChanged(file_, before->size, before->mtime);
  return HashAhead::Hashed{std::move(sha), before->size, before->mtime};
}

BeginResult UploadRun::begin(const std::optional<std::int64_t>& ingestID,
                             const std::optional<std::string>& source) {
  const TransferItem& item = setup_.item;
  return retrying<BeginResult>("begin", item.relativePath, [&] {
    return setup_.api->begin(setup_.path, item.size, *item.sha256, item.mtime, item.replace,
                             ingestID, source, setup_.stop);
  });
}

void UploadRun::run() {
  TransferItem& item = setup_.item;
  const std::string& path = setup_.path;
  const std::stop_token stop = setup_.stop;

  refreshStaleHash();
  if (!item.sha256) hash();

  const std::optional<std::int64_t> ingestID =
      setup_.ingest ? std::optional<std::int64_t>(setup_.ingest->id) : std::nullopt;
  const std::optional<std::string> source =
      setup_.ingest ? std::optional<std::string>(setup_.ingest->source(item.localPath))
                    : std::nullopt;
  const bool hadUpload = item.uploadID.has_value();
  int losses = 0;
  if (stop.stop_requested()) throw Cancelled();

  for (;;) {
    const BeginResult answer = begin(ingestID, source);

    if (answer.as<BeginResult::Exists>()) {
      // Each ending is written to the log first and then handed over, so
      // whoever sees the new state also finds its line.
      means_.log.write(hadUpload ? "Landed and checked (finished while away): " + path
                                 : "Already in the trov, same hash: " + path);
      reporter_.change([hadUpload, now = means_.clock.now()](TransferItem& i) {
        i.state = ItemState::verified;
        i.alreadyThere = !hadUpload;
        i.finishedAt = now;
        i.error.reset();
      });
      return;
    }
    if (answer.as<BeginResult::Conflict>()) {
      means_.log.write("A different file is at " + path + "; waiting for a decision");
      reporter_.change([path](TransferItem& i) {
        i.state = ItemState::conflict;
        i.error = "A different file is already at " + path + ".";
      });
      reporter_.decisionNeeded(item.name());
      return;
    }

    const auto& start = *answer.as<BeginResult::Start>();
    const ChunkPlan plan(item.size, start.chunkSize);
    const std::vector<std::int64_t> missing = plan.missing(start.have);
    std::vector<std::int64_t> done = start.have;
    if (missing.empty()) {
      done.clear();
      for (std::int64_t i = 0; i < plan.count(); ++i) done.push_back(i);
    }
    means_.log.write(std::string(start.have.empty() ? "Sending" : "Resuming") + " " + path + ": " +
                     Format::bytes(item.size) + ", " + std::to_string(missing.size()) + " of " +
                     std::to_string(plan.count()) + " chunks to send");
    reporter_.uploading(start.uploadID, start.chunkSize, std::move(done));

    // The service lost the upload: begin again, at most three times a run.
    auto beginAgain = [&](const TrovAPIError& error, const std::string& words, bool whileSending) {
      means_.log.write("Beginning upload " + start.uploadID + " for " + path + words +
                       error.errorDescription());
      reporter_.change([](TransferItem& i) {
        i.uploadID.reset();
        i.doneChunks.clear();
      });
      if (whileSending) reporter_.chunksDropped();
      if (stop.stop_requested()) throw Cancelled();
      if (++losses == 3)
        throw TransferEngine::EngineError::gaveUp("The trov kept losing this upload.");
    };

    try {
      sendChunks(start.uploadID, plan, missing);
    } catch (const TrovAPIError& error) {
      if (!error.beginsAgain()) throw;
      beginAgain(error, " again: ", true);
      continue;
    }

    // Bytes read from a file that changed meanwhile cannot pass the check:
    // said here, before the finish. A small file's chunks carry the bytes
    // its hash was taken from, which pass whatever the file does now, so
    // it is not looked at again (a chunk that read the file after all,
    // through a node or paced, fails the check and is told apart below).
    if (!held_) throwIfFileChanged(file_, item.size, item.mtime);
    reporter_.change([](TransferItem& i) { i.state = ItemState::checking; });
    reporter_.chunksDropped();

    UploadStatus status;
    try {
      status = finishAndWait(start.uploadID);
    } catch (const TrovAPIError& error) {
      if (!error.beginsAgain()) throw;
      beginAgain(error, " again at finish: ", false);
      continue;
    }
    if (status.state != UploadStatus::State::done) {
      throwIfFileChanged(file_, item.size, item.mtime);
      throw TransferEngine::EngineError::gaveUp(
          status.error.value_or("The trov could not check the file after it landed."));
    }
    means_.log.write("Landed and checked: " + path);
    reporter_.change([now = means_.clock.now()](TransferItem& i) {
      i.state = ItemState::verified;
      i.finishedAt = now;
      i.error.reset();
    });
    return;
  }
}

void UploadRun::sendChunks(const std::string& uploadID, const ChunkPlan& plan,
                           const std::vector<std::int64_t>& missing) {
  if (missing.empty()) return;
  ChunkGroup group;
  group.outstanding = static_cast<std::int64_t>(missing.size());
  std::stop_callback link(setup_.stop, [&group] { group.stop.request_stop(); });
  auto job = [this, &group, &uploadID, &plan](std::int64_t index) {
    return [this, &group, &uploadID, &plan, index] { sendChunk(group, uploadID, plan, index); };
  };
  // A file of one chunk sends it on this thread when a chunk slot is free:
  // the hand-over to a chunk worker and back would cost more than a small
  // chunk's send.
  if (missing.size() == 1 && means_.chunkWorkers.tryRunHere(job(missing.front()))) {
    for (const std::int64_t index : group.landed) reporter_.chunkLanded(index);
    if (group.failure) std::rethrow_exception(group.failure);
    return;
  }
  for (const std::int64_t index : missing) means_.chunkWorkers.submit(&group, job(index));

  std::unique_lock lock(group.mutex);
  for (;;) {
    group.changed.wait(
        lock, [&] { return !group.landed.empty() || group.failure || group.outstanding == 0; });
    while (!group.landed.empty()) {
      reporter_.chunkLanded(group.landed.front());
      group.landed.pop_front();
    }
    if (group.failure) break;
    if (group.outstanding == 0) return;
  }
  // One chunk failed for good: stop the others and wait until all have ended.
  lock.unlock();
  group.stop.request_stop();
  const auto withdrawn = static_cast<std::int64_t>(means_.chunkWorkers.withdraw(&group));
  lock.lock();
  group.outstanding -= withdrawn;
  group.changed.wait(lock, [&] { return group.outstanding == 0; });
  std::rethrow_exception(group.failure);
}

// On a chunk worker.
void UploadRun::sendChunk(ChunkGroup& group, const std::string& uploadID, const ChunkPlan& plan,
                          std::int64_t index) {
  auto end = [&](std::exception_ptr error) {
    std::lock_guard lock(group.mutex);
    if (!error) {
      group.landed.push_back(index);
    } else if (!group.failure) {
      group.failure = error;
    }
    // A chunk that failed for good stops its siblings before its worker is
    // free, so none of them starts in the meantime. Its failure is in place
    // first, so a sibling it stopped cannot pass for the reason, and the
    // group is touched only before the count lets the run go on.
    if (error) group.stop.request_stop();
    --group.outstanding;
    group.changed.notify_all();
  };
  try {
    const std::stop_token stop = group.stop.get_token();
    if (stop.stop_requested()) throw Cancelled();
    const ChunkPlan::Range range = plan.range(index);
    const std::string name = file_.filename().string();
    setup_.retry.run<bool>(
        [&](std::int64_t) {
          // Read before every try, so a new speed limit applies from the next one.
          TokenBucket* limiter = means_.limiter.bytesPerSecond() >= 1 ? &means_.limiter : nullptr;
          const auto moving = [this, index](std::int64_t bytes) {
            reporter_.chunkMoving(index, bytes);
          };
          const std::int64_t length = range.upper - range.lower;
          if (held_ && range.upper <= static_cast<std::int64_t>(heldSize_)) {
            // The bytes its hash was taken from, whatever the file holds now.
            const std::span<const std::byte> bytes(held_ + range.lower,
                                                   static_cast<std::size_t>(length));
            setup_.api->putChunk(uploadID, index, file_, range.lower, bytes, limiter, moving, stop);
          } else {
            setup_.api->putChunk(uploadID, index, file_, range.lower, length, limiter, moving,
                                 stop);
          }
          return true;
        },
        [&](const std::string& why, double pause) {
          // A file that changed or went away will not get through by trying
          // again. The chunk keeps its worker through the pause.
          throwIfFileChanged(file_, setup_.item.size, setup_.item.mtime);
          reporter_.chunkMoving(index, 0);
          means_.log.write("Chunk " + std::to_string(index) + " of " + name +
                           " did not get through (" + why + "); trying again in " +
                           wholeSeconds(pause) + " s");
        },
        means_.sleeper, stop);
    end(nullptr);
  } catch (...) {
    end(std::current_exception());
  }
}

UploadStatus UploadRun::finishAndWait(const std::string& uploadID) {
  const std::stop_token stop = setup_.stop;
  const auto finish = [&] {
    retrying<std::string>("finish", uploadID, [&] { return setup_.api->finish(uploadID, stop); });
  };
  finish();
  int finishes = 1;
  for (std::int64_t polls = 0;; ++polls) {
    if (stop.stop_requested()) throw Cancelled();
    MonoTime asked;  // when the request that answered was made
    UploadStatus status = retrying<UploadStatus>("status", uploadID, [&] {
      asked = means_.clock.monotonicNow();
      return setup_.api->status(uploadID, stop);
    });
    if (status.state == UploadStatus::State::done || status.state == UploadStatus::State::failed)
      return status;
    if (status.state == UploadStatus::State::open) {
      // The service acknowledged a finish and then lost it (a restart, for
      // one): it would wait for ever for a finish that never comes again.
      if (finishes == kFinishesPerUpload) throw TrovAPIError::uploadGone();
      means_.log.write("The trov lost the finish of upload " + uploadID + " for " + setup_.path +
                       "; finishing it again");
      finish();
      ++finishes;
      continue;
    }
    // The polls keep their pace from one request's start to the next: the
    // service may hold a request while it checks (up to half a second), and
    // a full pause after that answer would leave the file checked and
    // unasked for up to that much longer.
    const double wait =
        std::min(polls + 1 > 10 ? 2 * setup_.pollInterval : setup_.pollInterval, 5.0);
    const Duration left = toDuration(Seconds(wait)) - (means_.clock.monotonicNow() - asked);
    if (left > Duration::zero()) means_.sleeper.sleep(left, stop);
  }
}

}  // namespace trov
