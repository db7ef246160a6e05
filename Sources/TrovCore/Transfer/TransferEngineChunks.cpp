// Chunk sending, the retry rule, and finishing with the service's check.

#include "Platform/Files.hpp"
#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

// ---- chunk slots ------------------------------------------------------------------

TransferEngineChunkSlots::TransferEngineChunkSlots(int count) {
  for (int i = 0; i < count; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

TransferEngineChunkSlots::~TransferEngineChunkSlots() {
  for (auto& worker : workers_) worker.request_stop();
  ready_.notify_all();
  workers_.clear();
}

void TransferEngineChunkSlots::submit(const void* owner, Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(owner, std::move(job));
  }
  ready_.notify_one();
}

std::int64_t TransferEngineChunkSlots::withdraw(const void* owner) {
  std::lock_guard lock(mutex_);
  return std::erase_if(queue_, [&](const auto& entry) { return entry.first == owner; });
}

void TransferEngineChunkSlots::work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front().second);
      queue_.pop_front();
    }
    job();
  }
}

// ---- the retry rule ------------------------------------------------------------------

bool isRetried(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    return e.isRetryable();
  } catch (...) {
    return false;
  }
}

std::string descriptionOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Something went wrong.";
  }
}

namespace {

// A chunk sent through an office-network node passes a failure to read the
// local file on as the file error itself, where the same failure over HTTPS
// is a transport failure that is tried again. Both ways are treated alike.
std::exception_ptr chunkError(std::exception_ptr error, const std::filesystem::path& file) {
  try {
    std::rethrow_exception(error);
  } catch (const FileError&) {
    return std::make_exception_ptr(
        TrovAPIError::transport("Could not read " + file.filename().string() + "."));
  } catch (...) {
    return error;
  }
}

}  // namespace

// ---- sending the chunks of one file ----------------------------------------------------

void TransferEngine::sendChunks(const Run& run, const Poster& post, const std::string& uploadID,
                                const ChunkPlan& plan, const std::vector<std::int64_t>& missing) {
  if (missing.empty()) return;
  ChunkGroup group;
  group.outstanding = static_cast<std::int64_t>(missing.size());
  std::stop_callback link(run.stop, [&group] { group.stop.request_stop(); });
  for (const std::int64_t index : missing) {
    slots_->submit(&group, [this, &run, post, &group, uploadID, plan, index] {
      sendOneChunk(run, post, group, uploadID, plan, index);
    });
  }

  std::unique_lock lock(group.mutex);
  for (;;) {
    group.changed.wait(
        lock, [&] { return !group.landed.empty() || group.failure || group.outstanding == 0; });
    while (!group.landed.empty()) {
      const std::int64_t index = group.landed.front();
      group.landed.pop_front();
      post([id = run.id, index](TransferEngine& e) { e.recordChunk(id, index); });
    }
    if (group.failure) break;
    if (group.outstanding == 0) return;
  }
  // One chunk failed for good: stop the others and wait until all have ended.
  lock.unlock();
  group.stop.request_stop();
  const std::int64_t withdrawn = slots_->withdraw(&group);
  lock.lock();
  group.outstanding -= withdrawn;
  group.changed.wait(lock, [&] { return group.outstanding == 0; });
  std::rethrow_exception(group.failure);
}

// On a chunk slot's thread.
void TransferEngine::sendOneChunk(const Run& run, const Poster& post, ChunkGroup& group,
                                  const std::string& uploadID, const ChunkPlan& plan,
                                  std::int64_t index) {
  const Uuid id = run.id;
  auto end = [&](std::exception_ptr error) {
    // A chunk that failed for good stops its siblings before its slot is
    // free, so none of them starts in the meantime.
    if (error) group.stop.request_stop();
    std::lock_guard lock(group.mutex);
    if (!error) {
      group.landed.push_back(index);
    } else if (!group.failure) {
      group.failure = error;
    }
    --group.outstanding;
    group.changed.notify_all();
  };
  try {
    const std::stop_token stop = group.stop.get_token();
    if (stop.stop_requested()) throw Cancelled();
    const ChunkPlan::Range range = plan.range(index);
    for (std::int64_t attempt = 1;; ++attempt) {
      // Read before every try, so a new speed limit applies from the next one.
      TokenBucket* limiter = limiter_.bytesPerSecond() >= 1 ? &limiter_ : nullptr;
      std::exception_ptr error;
      try {
        run.api->putChunk(
            uploadID, index, run.file, range.lower, range.upper - range.lower, limiter,
            [post, id, index](std::int64_t bytes) {
              post([id, index, bytes](TransferEngine& e) { e.notePartial(id, index, bytes); });
            },
            stop);
        end(nullptr);
        return;
      } catch (...) {
        error = chunkError(std::current_exception(), run.file);
      }
      if (!isRetried(error) || attempt >= run.maxAttempts || stop.stop_requested()) {
        end(error);
        return;
      }
      // A file that changed or went away will not get through by trying again.
      try {
        throwIfFileChanged(run.file, run.item.size, run.item.mtime);
      } catch (const EngineError&) {
        end(std::current_exception());
        return;
      }
      const double pause = retryPause(run, attempt);
      post([id, index](TransferEngine& e) { e.notePartial(id, index, 0); });
      log_.write("Chunk " + std::to_string(index) + " of " + run.file.filename().string() +
                 " did not get through (" + descriptionOf(error) + "); trying again in " +
                 std::to_string(static_cast<std::int64_t>(pause)) + " s");
      // The chunk keeps its slot through the pause.
      runtime_.sleeper.sleep(toDuration(Seconds(pause)), stop);
      if (stop.stop_requested()) throw Cancelled();
    }
  } catch (...) {
    end(std::current_exception());
  }
}

void TransferEngine::notePartial(const Uuid& id, std::int64_t chunk, std::int64_t bytes) {
  if (!tasks_.count(id)) return;  // its run has ended; the note is stale
  partial_[id][chunk] = bytes;
  refreshInFlight(id);
}

void TransferEngine::refreshInFlight(const Uuid& id) {
  std::int64_t sum = 0;
  if (const auto it = partial_.find(id); it != partial_.end()) {
    for (const auto& [chunk, bytes] : it->second) sum += bytes;
  }
  inFlightBytes.modify([&](auto& m) { m[id] = sum; });
}

void TransferEngine::recordChunk(const Uuid& id, std::int64_t index) {
  set(id, [&](TransferItem& i) {
    if (std::find(i.doneChunks.begin(), i.doneChunks.end(), index) == i.doneChunks.end())
      i.doneChunks.push_back(index);
  });
  if (const auto it = partial_.find(id); it != partial_.end()) it->second.erase(index);
  refreshInFlight(id);
  scheduleSave();
}

// ---- finishing -----------------------------------------------------------------------------

UploadStatus TransferEngine::finishAndWait(const Run& run, const std::string& uploadID) {
  const auto finish = [&] {
    retrying<std::string>(run, "finish " + uploadID,
                          [&] { return run.api->finish(uploadID, run.stop); });
  };
  finish();
  int finishes = 1;
  for (std::int64_t polls = 0;; ++polls) {
    if (run.stop.stop_requested()) throw Cancelled();
    UploadStatus status = retrying<UploadStatus>(
        run, "status " + uploadID, [&] { return run.api->status(uploadID, run.stop); });
    if (status.state == "done" || status.state == "failed") return status;
    if (status.state == "open") {
      // The service acknowledged a finish and then lost it (a restart, for
      // one): it would wait for ever for a finish that never comes again.
      if (finishes == kFinishesPerUpload) throw TrovAPIError::uploadGone();
      log_.write("The trov lost the finish of upload " + uploadID + " for " + run.path +
                 "; finishing it again");
      finish();
      ++finishes;
      continue;
    }
    const double wait = std::min(polls + 1 > 10 ? 2 * run.pollInterval : run.pollInterval, 5.0);
    runtime_.sleeper.sleep(toDuration(Seconds(wait)), run.stop);
  }
}

}  // namespace trov
