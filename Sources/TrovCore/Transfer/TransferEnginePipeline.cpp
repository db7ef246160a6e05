// The item pipeline: one file from queued to verified. startRun and the end
// of a run happen on the main queue; everything between runs on the file's
// worker thread and posts each change of the item back.

#include <sys/stat.h>

#include <cmath>

#include "Platform/Files.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

namespace {

// A 20 MiB file reports its hashing at most twice: after 8 MiB or more, and again 8 MiB or more
// later.
constexpr std::int64_t kHashProgressStep = 8 * 1024 * 1024;

struct FileNow {
  std::int64_t size;
  double mtime;
};

std::optional<FileNow> statFile(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileNow{
      static_cast<std::int64_t>(st.st_size),
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

// The size must be equal, but the time may differ by a microsecond: near 1.7 billion seconds a
// double moves in steps of about 0.24 microseconds, so the nanoseconds of a file's time do not
// survive the conversion.
bool matches(const FileNow& now, std::int64_t size, double mtime) {
  return now.size == size && std::fabs(now.mtime - mtime) <= 1e-6;
}

}  // namespace

void throwIfFileChanged(const std::filesystem::path& file, std::int64_t size, double mtime) {
  const auto now = statFile(file);
  if (!now) throw TransferEngine::EngineError::missing();
  if (!matches(*now, size, mtime)) throw TransferEngine::EngineError::changed();
}

// Does nothing when the id is unknown or the job is gone. Posted changes rely on that, since the
// item may have left the job while they waited for the main queue.
void TransferEngine::set(const Uuid& id, const std::function<void(TransferItem&)>& change) {
  const auto it = itemIndex_.find(id);
  if (it == itemIndex_.end() || !job.get()) return;
  job.modify([&](auto& j) { change(j->items.at(it->second)); });
}

std::optional<TransferItem> TransferEngine::item(const Uuid& id) const {
  const auto it = itemIndex_.find(id);
  if (it == itemIndex_.end() || !job.get() || it->second >= job.get()->items.size())
    return std::nullopt;
  return job.get()->items[it->second];
}

// `task` is only compared, never read through: by now the id may have no task or a newer one, and
// just this one is to be ended. Each way out that starts no thread calls taskEnded itself, as no
// thread will post it.
void TransferEngine::startRun(const Uuid& id, const ItemTask* task) {
  const auto found = tasks_.find(id);
  if (found == tasks_.end() || found->second.get() != task) {
    // Taken out of the queue before it began.
    taskEnded(id, task);
    return;
  }
  ItemTask& itemTask = *found->second;
  const auto current = item(id);
  if (!current || !job.get() || itemTask.stop.stop_requested()) {
    taskEnded(id, task);
    return;
  }
  // The thread works on copies of the item, the paths and the retry settings, because the main
  // queue may change the job meanwhile. The stop token stays linked to the task, which is how
  // retireTask reaches the run.
  Run run;
  run.id = id;
  run.item = *current;
  run.ingest = job.get()->ingest;
  run.path = job.get()->serverPath(*current);
  run.file = current->localPath;
  run.api = api_;
  run.retryBase = retryBase;
  run.maxAttempts = maxAttempts;
  run.pollInterval = pollInterval;
  run.stop = itemTask.stop.get_token();

  if (run.ingest && !driveIsHere(*run.ingest)) {
    set(id, [](TransferItem& i) {
      if (isInFlight(i.state)) i.state = ItemState::queued;
    });
    setHold(holdDrive, run.ingest->waitingLine());
    taskEnded(id, task);
    return;
  }
  // An exception that left the thread function would terminate the program, so whatever runItem
  // throws is carried to the main queue as an exception_ptr. That post copies `run`, whose id is
  // still needed for the last post.
  itemTask.thread = std::jthread([this, run = std::move(run), post = poster(), task]() mutable {
    try {
      runItem(run, post);
    } catch (...) {
      // Read on the worker as the error is caught, so a stop asked for while the post waits does
      // not turn a real failure into a cancellation.
      const bool cancelled = run.stop.stop_requested();
      post([run, error = std::current_exception(), cancelled](TransferEngine& engine) {
        engine.endRunWithError(run, error, cancelled);
      });
    }
    // Posted after the outcome, whether the run returned or threw: taskEnded removes the task and
    // pumps, and the pump needs to see the item's final state.
    post([id = run.id, task](TransferEngine& engine) { engine.taskEnded(id, task); });
  });
}

// Reads the file between two looks at its size and time, and keeps the hash only if both looks and
// the number of bytes read agree. The result goes into run.item for the begin call and, by a post,
// into the job.
void TransferEngine::hash(Run& run, const Poster& post) {
  const Uuid id = run.id;
  post([id](TransferEngine& e) {
    e.set(id, [](TransferItem& i) { i.state = ItemState::hashing; });
  });
  // The size and time that go with the hash are the file's as it is read
  // now, not as it was when it was added: it may have grown or shrunk since.
  const auto before = statFile(run.file);
  if (!before) throw EngineError::missing();
  std::int64_t published = 0;
  std::int64_t hashed = 0;
  std::string sha;
  try {
    sha = FileHasher::sha256Of(run.file, [&](std::int64_t read) {
      hashed = read;
      if (read - published >= kHashProgressStep) {
        published = read;
        post([id, read](TransferEngine& e) {
          e.hashingBytes.modify([&](auto& m) { m[id] = read; });
        });
      }
      return !run.stop.stop_requested();
    });
  } catch (const FileError&) {
    throw EngineError::unreadable(run.file.filename().string());
  }
  // A file of 100 bytes that grew while it was read may yield 120, so the count is compared first;
  // the second look then catches a rewrite that left the count alone but moved the time.
  if (hashed != before->size) throw EngineError::changed();
  throwIfFileChanged(run.file, before->size, before->mtime);
  run.item.sha256 = sha;
  run.item.size = before->size;
  run.item.mtime = before->mtime;
  post([id, sha, now = *before](TransferEngine& e) {
    e.set(id, [&](TransferItem& i) {
      i.sha256 = sha;
      i.size = now.size;
      i.mtime = now.mtime;
    });
    e.hashingBytes.modify([&](auto& m) { m.erase(id); });
  });
}

// Runs on the file's own thread. A plain return means the item has been given its last state,
// verified or conflict; every other ending is an exception, which endRunWithError turns into a
// state on the main queue.
void TransferEngine::runItem(Run& run, const Poster& post) {
  const Uuid id = run.id;
  const std::string& path = run.path;

  // A hash kept from an earlier run speaks for the file as it was then. When
  // the file has changed since it was added, its hash, size and time are
  // taken afresh and any upload of the old content is dropped; otherwise the
  // trov would be told the old hash for the new bytes.
  if (run.item.sha256) {
    if (const auto now = statFile(run.file); now && !matches(*now, run.item.size, run.item.mtime)) {
      run.item.sha256.reset();
      run.item.uploadID.reset();
      run.item.size = now->size;
      run.item.mtime = now->mtime;
      post([id, now = *now](TransferEngine& e) {
        e.set(id, [&](TransferItem& i) {
          i.size = now.size;
          i.mtime = now.mtime;
          i.sha256.reset();
          i.uploadID.reset();
          i.chunkSize.reset();
          i.doneChunks.clear();
        });
      });
    }
  }
  if (!run.item.sha256) hash(run, post);

  const std::optional<std::int64_t> ingestID =
      run.ingest ? std::optional<std::int64_t>(run.ingest->id) : std::nullopt;
  const std::optional<std::string> source =
      run.ingest ? std::optional<std::string>(run.ingest->source(run.item.localPath))
                 : std::nullopt;
  // Taken after the reset above, so an upload dropped for changed content does not count. It
  // decides whether a file the trov already holds is shown as this item's own finished upload or
  // as one that was already there.
  const bool hadUpload = run.item.uploadID.has_value();
  int losses = 0;
  if (run.stop.stop_requested()) throw Cancelled();

  for (;;) {
    const BeginResult answer = retrying<BeginResult>(run, "begin " + run.item.relativePath, [&] {
      return run.api->begin(path, run.item.size, *run.item.sha256, run.item.mtime, run.item.replace,
                            ingestID, source, run.stop);
    });

    if (answer.as<BeginResult::Exists>()) {
      // Each ending is written to the log first and then handed over in one
      // piece, so whoever sees the new state also finds its line.
      log_.write(hadUpload ? "Landed and checked (finished while away): " + path
                           : "Already in the trov, same hash: " + path);
      const Date now = clock_.now();
      post([id, hadUpload, now](TransferEngine& e) {
        e.set(id, [&](TransferItem& i) {
          i.state = ItemState::verified;
          i.alreadyThere = !hadUpload;
          i.finishedAt = now;
          i.error.reset();
        });
      });
      return;
    }
    if (answer.as<BeginResult::Conflict>()) {
      log_.write("A different file is at " + path + "; waiting for a decision");
      post([id, path, name = run.item.name()](TransferEngine& e) {
        e.set(id, [&](TransferItem& i) {
          i.state = ItemState::conflict;
          i.error = "A different file is already at " + path + ".";
        });
        e.send(DecisionNeeded{name});
      });
      return;
    }

    const auto& start = *answer.as<BeginResult::Start>();
    // The chunk size comes with the answer, so the plan is made afresh after each begin.
    const ChunkPlan plan(run.item.size, start.chunkSize);
    const std::vector<std::int64_t> missing = plan.missing(start.have);
    std::vector<std::int64_t> done = start.have;
    // With nothing missing, the list is rebuilt from the plan, so the item shows each chunk as
    // landed: a plan of 4 chunks gives 0, 1, 2, 3.
    if (missing.empty()) {
      done.clear();
      for (std::int64_t i = 0; i < plan.count(); ++i) done.push_back(i);
    }
    log_.write(std::string(start.have.empty() ? "Sending" : "Resuming") + " " + path + ": " +
               Format::bytes(run.item.size) + ", " + std::to_string(missing.size()) + " of " +
               std::to_string(plan.count()) + " chunks to send");
    post([id, start, done](TransferEngine& e) {
      e.set(id, [&](TransferItem& i) {
        i.state = ItemState::uploading;
        i.uploadID = start.uploadID;
        i.chunkSize = start.chunkSize;
        i.error.reset();
        i.doneChunks = done;
      });
      e.scheduleSave();
    });

    // The service lost the upload: begin again, at most three times a run.
    auto beginAgain = [&](const TrovAPIError& error, const std::string& words, bool whileSending) {
      log_.write("Beginning upload " + start.uploadID + " for " + path + words +
                 error.errorDescription());
      post([id, whileSending](TransferEngine& e) {
        e.set(id, [](TransferItem& i) {
          i.uploadID.reset();
          i.doneChunks.clear();
        });
        if (whileSending) e.partial_.erase(id);
      });
      // Tested before the count, so a stopped run ends as cancelled and not as given up.
      if (run.stop.stop_requested()) throw Cancelled();
      // Losses while sending and at finish share this count. The first and second lead back to
      // begin; the third ends the run.
      if (++losses == 3) throw EngineError::gaveUp("The trov kept losing this upload.");
    };

    try {
      sendChunks(run, post, start.uploadID, plan, missing);
    } catch (const TrovAPIError& error) {
      if (!error.beginsAgain()) throw;
      beginAgain(error, " again: ", true);
      continue;
    }

    // Bytes read from a file that changed meanwhile cannot pass the check.
    throwIfFileChanged(run.file, run.item.size, run.item.mtime);

    // The chunks have landed by now, so the counts of bytes under way are dropped; tally would
    // otherwise add them on top of the landed ones.
    post([id](TransferEngine& e) {
      e.set(id, [](TransferItem& i) { i.state = ItemState::checking; });
      e.partial_.erase(id);
      e.inFlightBytes.modify([&](auto& m) { m.erase(id); });
    });

    UploadStatus status;
    try {
      status = finishAndWait(run, start.uploadID);
    } catch (const TrovAPIError& error) {
      if (!error.beginsAgain()) throw;
      beginAgain(error, " again at finish: ", false);
      continue;
    }
    if (status.state != "done") {
      // If the file changed during the check, that is the reason to report, ahead of the service's
      // own words.
      throwIfFileChanged(run.file, run.item.size, run.item.mtime);
      throw EngineError::gaveUp(
          status.error.value_or("The trov could not check the file after it landed."));
    }
    log_.write("Landed and checked: " + path);
    const Date now = clock_.now();
    post([id, now](TransferEngine& e) {
      e.set(id, [&](TransferItem& i) {
        i.state = ItemState::verified;
        i.finishedAt = now;
        i.error.reset();
      });
    });
    return;
  }
}

// The order of the tests matters. A cancellation comes first, then a refused or absent token,
// which pauses the whole queue, then any other error of a stopped run, then a drive that has gone.
// What is left is the file's own failure, the one case that raises `attempts`.
void TransferEngine::endRunWithError(const Run& run, std::exception_ptr error, bool cancelled) {
  const Uuid id = run.id;
  auto backToQueued = [&] {
    set(id, [](TransferItem& i) {
      if (isInFlight(i.state)) i.state = ItemState::queued;
    });
  };
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    // Also the hasher stopped by the run's stop.
    backToQueued();
    return;
  } catch (const TrovAPIError& e) {
    if (e.kind() == TrovAPIError::Kind::unauthorized) {
      set(id, [](TransferItem& i) { i.state = ItemState::queued; });
      pauseBecauseTheTrovRefused(
          "The trov refused this Mac's token; the queue is paused while that is checked");
      send(SignedOut{RefusedToken{.said = e.message(), .code = e.code()}});
      return;
    }
    if (e.kind() == TrovAPIError::Kind::notConnected) {
      set(id, [](TransferItem& i) { i.state = ItemState::queued; });
      pauseBecauseTheTrovRefused("No token to send with; the queue waits");
      send(NoToken{});
      return;
    }
  } catch (...) {
  }
  // A stop can surface as some other error, so the item goes back in line without being marked
  // failed.
  if (cancelled) {
    backToQueued();
    return;
  }
  if (job.get() && job.get()->ingest && !driveIsHere(*job.get()->ingest)) {
    set(id, [](TransferItem& i) {
      i.state = ItemState::queued;
      i.error.reset();
    });
    setHold(holdDrive, job.get()->ingest->waitingLine());
    return;
  }
  const std::string description = descriptionOf(error);
  set(id, [&](TransferItem& i) {
    i.state = ItemState::failed;
    i.error = description;
    i.attempts += 1;
  });
  log_.write("Failed: " + run.path + ": " + description);
  send(ItemFailed{run.item.name(), description});
}

// Comparing the pointer keeps an ended run from removing a newer task of the same id; a run that
// was retired is found in retired_ instead. The pump comes last, once the ended task no longer
// holds its place.
void TransferEngine::taskEnded(const Uuid& id, const ItemTask* task) {
  const auto found = tasks_.find(id);
  if (found != tasks_.end() && found->second.get() == task) {
    tasks_.erase(found);
  } else {
    // A task taken out by a command; its thread has just ended.
    std::erase_if(retired_, [&](const auto& t) { return t.get() == task; });
  }
  activeItemIDs.modify([&](auto& ids) { ids.erase(id); });
  partial_.erase(id);
  inFlightBytes.modify([&](auto& m) { m.erase(id); });
  hashingBytes.modify([&](auto& m) { m.erase(id); });
  scheduleSave();
  pump();
}

// Asks the run to stop without waiting for it. The task is kept in retired_ because destroying a
// running jthread would block the main queue until its function returned; the run's last post
// removes it from there.
void TransferEngine::retireTask(const Uuid& id) {
  const auto found = tasks_.find(id);
  if (found == tasks_.end()) return;
  found->second->stop.request_stop();
  retired_.push_back(std::move(found->second));
  tasks_.erase(found);
}

}  // namespace trov
