// The commands through which the application shapes the one upload job.

#include <pthread.h>

#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Service/CaughtError.hpp"
#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

namespace {

namespace fs = std::filesystem;

// The path without "." and ".." steps and without a trailing "/".
fs::path standardized(const fs::path& path) {
  // Works on the text alone and never asks the file system, so symbolic links stay as they are.
  // For example, "/a/./b/../c/" normalises to "/a/c/", whose file name is empty, and the parent
  // step then gives "/a/c". The root itself is left alone.
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

// State of one add call, shared by its chain of walks: addNext starts a walk, the walk posts
// addWalked, and that calls addNext again until next reaches the end of paths.
struct TransferEngine::AddCall {
  std::vector<fs::path> paths;
  std::size_t next = 0;
  // Counts files, not paths; a path already queued or one whose walk failed adds nothing.
  std::int64_t added = 0;
  std::function<void(std::int64_t)> done;
  std::string destination;  // the job's when the call came: where these entries go
};

void TransferEngine::ensureJob(const std::string& title, const std::string& destination,
                               const std::string& clientName) {
  // An existing job wins: the arguments are then ignored, which is why the setters can call this
  // with empty strings.
  if (job.get()) return;
  replaceJob(TransferJob{.id = Uuid::random(),
                         .title = title,
                         .destination = destination,
                         .clientName = clientName,
                         .createdAt = clock_.now()},
             /*saved=*/false);
  scheduleSave();
}

void TransferEngine::setTitle(const std::string& title) {
  // Unlike the other setters here, this one does not create a job.
  if (!job.get()) return;
  changeJob([&](TransferJob& j) { j.title = title; });
  scheduleSave();
}

void TransferEngine::setDestination(const std::string& destination) {
  ensureJob("", "", "");
  std::string normalised;
  std::size_t start = 0;
  // Copies the parts between slashes and drops empty ones, so "/a//b/" becomes "a/b" and "" or "/"
  // becomes "", the root. When no slash is left, std::min turns npos into the size; start then
  // passes the size and the loop ends. Parts such as ".." are kept as they stand.
  while (start <= destination.size()) {
    const std::size_t slash = std::min(destination.find('/', start), destination.size());
    if (slash > start) {
      if (!normalised.empty()) normalised += '/';
      normalised += destination.substr(start, slash - start);
    }
    start = slash + 1;
  }
  // Compared after normalising, so "a/b/" over "a/b" neither logs nor saves.
  if (job.get()->destination == normalised) return;
  // Affects later add calls only; entries already in the job carry their own destination.
  changeJob([&](TransferJob& j) { j.destination = normalised; });
  log_.write("Destination set to " +
             (normalised.empty() ? std::string("the trov root") : normalised));
  scheduleSave();
}

void TransferEngine::setIngest(const std::optional<IngestInfo>& ingest) {
  ensureJob("", "", "");
  changeJob([&](TransferJob& j) { j.ingest = ingest; });
  scheduleSave();
}

void TransferEngine::ingestReported() {
  // Once this is set, watchIngestDrive returns early and no longer holds the queue for the drive.
  if (job.get() && job.get()->ingest) changeJob([](TransferJob& j) { j.ingest->reported = true; });
  saveNow();
}

void TransferEngine::setClientName(const std::string& clientName) {
  ensureJob("", "", "");
  changeJob([&](TransferJob& j) { j.clientName = clientName; });
  scheduleSave();
}

void TransferEngine::add(std::vector<fs::path> paths, std::function<void(std::int64_t)> done) {
  // The job must exist before its destination is read below.
  ensureJob("", "", "");
  auto call = std::make_shared<AddCall>();
  call->paths = std::move(paths);
  call->done = std::move(done);
  call->destination = job.get()->destination;
  addNext(call);
}

// Skips paths already queued and returns as soon as it has started one walk; addWalked resumes it.
// If nothing needs a walk, as with an empty list, it runs straight to the end and done is called
// before add returns.
void TransferEngine::addNext(const std::shared_ptr<AddCall>& call) {
  while (call->next < call->paths.size()) {
    const fs::path handedOver = call->paths[call->next];
    const std::string path = standardized(handedOver).string();
    // Compares whole standardized paths, so a file inside a queued folder is not recognised as
    // queued. A path given twice in one call is caught the second time, because the first one's
    // entry is in the job by then.
    if (job.get() && std::any_of(job.get()->entries.begin(), job.get()->entries.end(),
                                 [&](const auto& e) { return e.localPath == path; })) {
      log_.write("Already in the queue: " + path);
      ++call->next;
      continue;
    }
    // Walks of one call go one after the other, off the main queue.
    helpers_.start([post = poster(), call, handedOver](std::stop_token) {
      ::pthread_setname_np(::pthread_self(), "trov-walker");
      // Held by pointer, so handing the result to the posted call does not copy the whole file
      // list.
      std::shared_ptr<const FolderWalker::Result> result;
      std::exception_ptr error;
      try {
        result = std::make_shared<const FolderWalker::Result>(FolderWalker::walk(handedOver));
      } catch (...) {
        // Kept and passed on rather than lost, so the chain goes on after a failed walk and done
        // is still called.
        error = std::current_exception();
      }
      // The helper thread works on its own copies; the job is changed only in this posted call.
      post([call, handedOver, result, error](TransferEngine& e) {
        e.addWalked(call, handedOver, result, error);
      });
    });
    return;
  }
  // Reached once per call, after the last path, so these steps are not repeated for each path.
  recompute();
  scheduleSave();
  pump();
  if (call->done) call->done(call->added);
}

void TransferEngine::addWalked(const std::shared_ptr<AddCall>& call, const fs::path& handedOver,
                               const std::shared_ptr<const FolderWalker::Result>& result,
                               std::exception_ptr error) {
  // Moved on before the outcome is looked at, or a path that cannot be walked would be tried for
  // ever.
  ++call->next;
  const fs::path base = standardized(handedOver);
  if (error) {
    log_.write("Could not add " + base.string() + ": " + CaughtError::of(error).description);
    addNext(call);
    return;
  }
  const Date now = clock_.now();
  TransferEntry entry{.id = Uuid::random(),
                      .localPath = base.string(),
                      .name = base.filename().string(),
                      .isFolder = result->isFolder,
                      .fileCount = static_cast<std::int64_t>(result->files.size()),
                      .totalBytes = result->totalBytes(),
                      .volumeName = result->volumeName,
                      .addedAt = now,
                      .destination = call->destination};
  // clearAll may have dropped the job while the walk ran; the files found are then not added or
  // counted.
  if (job.get()) {
    // Position of the first new item, read before anything is appended; the unsaved marks and the
    // index both start from it.
    const std::size_t first = job.get()->items.size();
    const std::vector<Uuid> ids = Uuid::random(result->files.size());
    // What `folder / relativePath` gives (a relative path never starts with
    // "/"), put together as text: the path's parse of its parts for each of
    // thousands of files cost more than the rest of the item.
    std::string folder = base.parent_path().string();
    // The base's parent is joined with the relative path, so that path has to begin with the
    // entry's own name: base "/a/b" and "b/c" give "/a/b/c". For "/b" the parent is "/", which
    // needs no second slash.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    job.modify([&](auto& j) {
      j->entries.push_back(entry);
      // Made in place: with thousands of files a list made first and moved
      // in after is megabytes of new pages and a move of every item.
      // (Grown by half at least, so that many adds of one file each do not
      // move the whole list every time.)
      const std::size_t needed = first + result->files.size();
      // With a capacity of 1000, needing 1001 reserves 1500, while needing 5000 reserves exactly
      // 5000.
      if (needed > j->items.capacity())
        j->items.reserve(std::max(needed, j->items.capacity() + j->items.capacity() / 2));
      for (std::size_t i = 0; i < result->files.size(); ++i) {
        const FolderWalker::Found& found = result->files[i];
        j->items.push_back(TransferItem{.id = ids[i],
                                        .entryID = entry.id,
                                        .localPath = folder + found.relativePath,
                                        .relativePath = found.relativePath,
                                        .size = found.size,
                                        .mtime = found.mtime});
      }
      // A job without a title takes the name of the first entry added; a title already set stays.
      if (j->title.empty()) {
        j->title = entry.name;
        unsaved_.header = true;
      }
    });
    // A new job's next save holds all of it anyway.
    if (!unsaved_.fresh) {
      for (std::size_t i = first; i < job.get()->items.size(); ++i)
        unsaved_.items.insert(job.get()->items[i].id);
      unsaved_.entries.insert(entry.id);
    }
    // Indexed at once, so a pump while the next path is walked finds them.
    indexFrom(first);
    call->added += entry.fileCount;
  }
  std::string line = "Added " + entry.name + ": " + Format::count(entry.fileCount, "file") + ", " +
                     Format::bytes(entry.totalBytes);
  if (entry.volumeName) line += " from \"" + *entry.volumeName + "\"";
  log_.write(line);
  addNext(call);
}

void TransferEngine::pause() {
  // A job that is already paused is left untouched, including its pausedByTrov value.
  if (!job.get() || job.get()->isPaused) return;
  changeJob([](TransferJob& j) {
    j.isPaused = true;
    j.pausedByTrov = false;
  });
  cancelAllTasks();
  log_.write("Paused");
  recompute();
  saveNow();
}

void TransferEngine::resolveConflict(const Uuid& itemID, bool replace) {
  const auto current = item(itemID);
  // Only an item still in conflict can be answered, so a repeated answer or one for a removed item
  // does nothing.
  if (!current || current->state != ItemState::conflict) return;
  if (replace) {
    set(itemID, [](TransferItem& i) {
      // Set together with the queued state and before the pump below, so the item is already
      // marked when it is picked up again.
      i.replace = true;
      i.state = ItemState::queued;
      i.error.reset();
    });
    log_.write("Will replace " + current->relativePath + " in the trov");
  } else {
    const Date now = clock_.now();
    set(itemID, [&](TransferItem& i) {
      i.state = ItemState::skipped;
      i.finishedAt = now;
    });
    log_.write("Left the trov's copy of " + current->relativePath);
  }
  recompute();
  scheduleSave();
  pump();
}

void TransferEngine::resolveAllConflicts(const std::optional<Uuid>& entryID, bool replace) {
  if (!job.get()) return;
  // The ids are gathered first because resolveConflict changes items and pumps, which must not
  // happen while this list is being walked. Without an entryID, conflicts of all entries are
  // taken.
  std::vector<Uuid> ids;
  for (const auto& i : job.get()->items) {
    if (i.state == ItemState::conflict && (!entryID || i.entryID == *entryID)) ids.push_back(i.id);
  }
  for (const auto& id : ids) resolveConflict(id, replace);
}

void TransferEngine::retryFailed() {
  if (!job.get()) return;
  std::int64_t count = 0;
  // The callback returns true just for the items it altered; conflicts and skipped items are not
  // touched.
  changeItems([&](TransferItem& i) {
    if (i.state != ItemState::failed) return false;
    i.state = ItemState::queued;
    i.error.reset();
    // The new round starts its count of attempts from zero.
    i.attempts = 0;
    ++count;
    return true;
  });
  if (count > 0) log_.write("Retrying " + Format::count(count, "file"));
  recompute();
  scheduleSave();
  pump();
}

void TransferEngine::remove(const Uuid& entryID) {
  removeEntries({entryID});
}

void TransferEngine::clearFinished() {
  if (!job.get()) return;
  std::map<Uuid, bool> allDone;
  // Every entry counts as done until one unfinished item disproves it, so an entry without files,
  // such as an empty folder, is cleared too.
  for (const auto& e : job.get()->entries) allDone[e.id] = true;
  for (const auto& i : job.get()->items) {
    if (!isFinished(i.state)) allDone[i.entryID] = false;
  }
  std::set<Uuid> finished;
  for (const auto& e : job.get()->entries) {
    if (allDone[e.id]) finished.insert(e.id);
  }
  if (!finished.empty()) removeEntries(finished);
}

// Everything kept per item outside the job is dropped first, while the items can still be looked
// up by entry; only then are the items and entries erased and the index rebuilt.
void TransferEngine::removeEntries(const std::set<Uuid>& entryIDs) {
  if (!job.get()) return;
  std::vector<std::string> uploads;
  for (const auto& i : job.get()->items) {
    if (!entryIDs.count(i.entryID)) continue;
    retireTask(i.id);
    partial_.erase(i.id);
    inFlightBytes.modify([&](auto& m) { m.erase(i.id); });
    hashingBytes.modify([&](auto& m) { m.erase(i.id); });
    // An id moves from the changed set to the removed set, so it is not pending as both.
    unsaved_.items.erase(i.id);
    unsaved_.removedItems.insert(i.id);
    // Only unfinished items with an upload id have something to cancel at the service.
    if (i.uploadID && !isFinished(i.state)) uploads.push_back(*i.uploadID);
  }
  cancelUploadsLater(std::move(uploads));
  std::vector<std::string> names;
  for (const auto& e : job.get()->entries) {
    if (!entryIDs.count(e.id)) continue;
    names.push_back(e.name);
    unsaved_.entries.erase(e.id);
    unsaved_.removedEntries.insert(e.id);
  }
  // Items and entries go in one modification, so no state in between shows items whose entry is
  // gone.
  job.modify([&](auto& j) {
    std::erase_if(j->items, [&](const auto& i) { return entryIDs.count(i.entryID) > 0; });
    std::erase_if(j->entries, [&](const auto& e) { return entryIDs.count(e.id) > 0; });
  });
  for (const auto& name : names) log_.write("Removed " + name + " from the queue");
  // Erasing shifts the items behind the gap, so positions noted earlier no longer hold.
  rebuildIndex();
  recompute();
  scheduleSave();
  pump();
}

void TransferEngine::clearAll() {
  cancelAllTasks();
  if (job.get()) {
    // The upload ids must be collected before replaceJob below drops the items that hold them.
    std::vector<std::string> uploads;
    for (const auto& i : job.get()->items) {
      if (i.uploadID && !isFinished(i.state)) uploads.push_back(*i.uploadID);
    }
    cancelUploadsLater(std::move(uploads));
  }
  replaceJob(std::nullopt, /*saved=*/false);
  partial_.clear();
  inFlightBytes.set({});
  hashingBytes.set({});
  recompute();
  flush();
  log_.write("Cleared the queue");
}

void TransferEngine::cancelUploadsLater(std::vector<std::string> uploadIDs) {
  // With nothing to cancel, no helper is started.
  if (uploadIDs.empty()) return;
  // Nothing waits for the answers; a failure leaves nothing behind.
  helpers_.start([api = api_, uploadIDs = std::move(uploadIDs)](std::stop_token stop) {
    for (const auto& id : uploadIDs) {
      // The try is inside the loop, so one failed cancel does not keep the remaining uploads from
      // being cancelled.
      try {
        api->cancel(id, stop);
      } catch (...) {
        // A failed cancel leaves nothing behind here (see above).
      }
    }
  });
}

}  // namespace trov
