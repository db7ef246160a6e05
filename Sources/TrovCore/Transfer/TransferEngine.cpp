#include "TrovCore/Transfer/TransferEngine.hpp"

#include "Platform/Volumes.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

using namespace std::chrono_literals;

TransferEngine::TransferEngine(std::shared_ptr<TrovAPI> api, QueueStore& store, TransferLog& log,
                               int chunkSlots, Runtime runtime)
    : api_(std::move(api)),
      store_(store),
      log_(log),
      runtime_(std::move(runtime)),
      clock_(runtime_.queue.clock()),
      chunkWorkers_(std::max(chunkSlots, 0), "trov-chunk"),
      means_{log_, runtime_.sleeper, clock_, limiter_, chunkWorkers_, hashes_},
      fileWorkers_(static_cast<int>(maxConcurrentFiles), "trov-file"),
      mailbox_(std::make_shared<Mailbox>(poster())) {
  if (runtime_.saveInBackground) saver_ = std::make_unique<WorkerPool>(1, "trov-saver");
  if (!runtime_.volumeUUIDOf) {
    runtime_.volumeUUIDOf = [](const std::filesystem::path& path) {
      return Volumes::system().volumeUUID(path);
    };
  }
}

TransferEngine::~TransferEngine() {
  // Nothing posted from here on touches the engine.
  alive_.reset();
  ticker_.cancel();
  saveTimer_.cancel();
  if (monitor_) monitor_->cancel();
  // Each run ends at its next blocking call; the workers, the hasher and
  // the helpers are joined as members go. Saves handed over are written.
  for (auto& [id, task] : tasks_) task->stop.request_stop();
  if (saver_) saver_->waitUntilIdle();
}

TransferEngine::Poster TransferEngine::poster() const {
  return Poster(runtime_.queue, alive_, const_cast<TransferEngine*>(this));
}

void TransferEngine::setOfficeHours(const OfficeHours& hours) {
  officeHours_ = hours;
  reconsiderSchedule(true);
}

// ---- lifecycle ---------------------------------------------------------------

void TransferEngine::start(bool watchNetwork) {
  if (!job.get()) pickUpSavedQueue();
  if (!ticker_.isArmed()) {
    ticker_ = runtime_.queue.scheduleRepeating(500ms, [alive = std::weak_ptr(alive_), this] {
      if (alive.lock()) onTick();
    });
  }
  if (watchNetwork && !monitor_) startNetworkWatch();
  reconsiderSchedule(true);
  recompute();
  pump();
}

void TransferEngine::pickUpSavedQueue() {
  // Damaged files are set aside by the store, and what reads is kept; the
  // person hears of it once, here.
  QueueStore::Recovery found = store_.recover();
  loaded_ = true;
  for (const auto& line : found.lines) log_.write(line);
  if (!found.setAside.empty()) {
    QueueSetAside event{.names = {}, .partly = found.job.has_value()};
    for (const auto& path : found.setAside) event.names.push_back(path.filename().string());
    send(event);
  }
  // The person hears of these once a save has set them aside.
  if (!found.leftInPlace.empty()) damagedPartly_ = found.job.has_value();
  if (found.job) {
    const std::string count =
        Format::count(static_cast<std::int64_t>(found.job->items.size()), "file");
    const std::string place =
        found.job->destination.empty() ? "the trov root" : found.job->destination;
    replaceJob(std::move(found.job), /*saved=*/true);
    log_.write("Picked up the saved queue: " + count + " for " + place);
  }
  if (found.failure) saved(found.failure);
}

bool TransferEngine::isRunning() const {
  return job.get() && !job.get()->isPaused && holds_.empty();
}

bool TransferEngine::isPaused() const {
  return job.get() && job.get()->isPaused;
}

bool TransferEngine::pausedByTrov() const {
  return job.get() && job.get()->isPaused && job.get()->pausedByTrov.value_or(false);
}

void TransferEngine::pauseBecauseTheTrovRefused(const std::string& message) {
  if (!job.get()) return;
  changeJob([](TransferJob& j) {
    j.isPaused = true;
    j.pausedByTrov = true;
  });
  cancelAllTasks();
  log_.write(message);
}

bool TransferEngine::resumeIfTheTrovPausedIt() {
  const bool was = pausedByTrov();
  if (was) resume();
  return was;
}

void TransferEngine::resume() {
  if (!job.get() || !job.get()->isPaused) return;
  changeJob([](TransferJob& j) {
    j.isPaused = false;
    j.pausedByTrov.reset();
  });
  log_.write("Resumed");
  samples_.clear();
  recompute();
  saveNow();
  pump();
}

void TransferEngine::pauseForQuit() {
  quitting_ = true;
  // What the runs did so far goes into the last save, before the files in
  // flight are put back in the queue.
  mailbox_->drain(*this);
  cancelAllTasks();
  ticker_.cancel();
  if (monitor_) {
    monitor_->cancel();
    monitor_.reset();
  }
  changeItems([](TransferItem& item) {
    if (!isInFlight(item.state)) return false;
    item.state = ItemState::queued;
    return true;
  });
}

void TransferEngine::flush() {
  saveTimer_.cancel();
  savePending_ = false;
  mailbox_->setSaveDue(false);
  saveNow(/*whole=*/true);
  // Saved when this returns, as the application quits next.
  if (saver_) saver_->waitUntilIdle();
}

void TransferEngine::scheduleSave() {
  if (savePending_) return;
  savePending_ = true;
  mailbox_->setSaveDue(true);
  saveTimer_ = runtime_.queue.schedule(1s, [alive = std::weak_ptr(alive_), this] {
    if (!alive.lock()) return;
    // The runs' changes still on their way go with this save: those that
    // asked for one did not wake the main queue while it was due.
    mailbox_->drain(*this);
    savePending_ = false;
    mailbox_->setSaveDue(false);
    saveNow();
  });
}

// ---- what changed since the last save ---------------------------------------------

void TransferEngine::changeJob(const std::function<void(TransferJob&)>& change) {
  if (!job.get()) return;
  job.modify([&](auto& j) { change(*j); });
  unsaved_.header = true;
}

void TransferEngine::changeItems(const std::function<bool(TransferItem&)>& change) {
  if (!job.get()) return;
  std::vector<Uuid> changed;
  job.modify([&](auto& j) {
    for (auto& item : j->items) {
      if (change(item)) changed.push_back(item.id);
    }
  });
  unsaved_.items.insert(changed.begin(), changed.end());
  if (!changed.empty()) mayStartFrom(0);
}

void TransferEngine::replaceJob(std::optional<TransferJob> replacement, bool saved) {
  job.set(std::move(replacement));
  rebuildIndex();
  unsaved_ = Unsaved();
  // A job read from the store is what the store holds already.
  if (!saved) {
    unsaved_.fresh = job.get().has_value();
    unsaved_.cleared = !job.get().has_value();
  }
}

QueueStore::Changes TransferEngine::takeChanges(bool whole) {
  Unsaved unsaved = std::exchange(unsaved_, Unsaved());
  QueueStore::Changes changes;
  const auto& current = job.get();
  if (!current) {
    // No job: the saved files go. After a failed save, and on a flush, that
    // is tried again even when nothing changed since (once the saved queue
    // has been read: before, no job says nothing of it).
    const bool again = std::exchange(saveWholeNext_, false) || whole;
    changes.cleared = unsaved.cleared || (loaded_ && again);
    return changes;
  }
  // After a failed save the store gets the whole job again.
  changes.fresh = unsaved.fresh || std::exchange(saveWholeNext_, false);
  if (changes.fresh || unsaved.header || whole) {
    changes.header = TransferJob{.id = current->id,
                                 .title = current->title,
                                 .destination = current->destination,
                                 .clientName = current->clientName,
                                 .createdAt = current->createdAt,
                                 .isPaused = current->isPaused,
                                 .pausedByTrov = current->pausedByTrov,
                                 .ingest = current->ingest};
  }
  if (changes.fresh) {
    changes.entries = current->entries;
    changes.items = current->items;
    return changes;
  }
  for (const auto& entry : current->entries) {
    if (unsaved.entries.count(entry.id)) changes.entries.push_back(entry);
  }
  // Sized once: after a large add this is a copy of every item.
  changes.items.reserve(unsaved.items.size());
  for (const auto& id : unsaved.items) {
    if (const auto found = itemIndex_.find(id); found != itemIndex_.end())
      changes.items.push_back(current->items.at(found->second));
  }
  changes.removedEntries.assign(unsaved.removedEntries.begin(), unsaved.removedEntries.end());
  changes.removedItems.assign(unsaved.removedItems.begin(), unsaved.removedItems.end());
  return changes;
}

void TransferEngine::saveNow(bool whole) {
  QueueStore::Changes changes = takeChanges(whole);
  if (changes.empty() && !whole) return;
  auto write = [&store = store_, changes = std::move(changes), whole] {
    using Failure = QueueStore::Failure;
    std::optional<Failure> failure;
    try {
      store.save(changes, whole);
    } catch (const FileError& e) {
      failure = Failure{e.what(), e.code()};
    } catch (const std::exception& e) {
      failure = Failure{e.what(), 0};
    }
    return std::pair(std::move(failure), store.takeSetAside());
  };
  if (!saver_) {
    const auto [failure, setAside] = write();
    return saved(failure, setAside);
  }
  // Written off the main queue, in order; how it went comes back here.
  saver_->submit(nullptr, [write = std::move(write), post = poster()] {
    post([outcome = write()](TransferEngine& e) { e.saved(outcome.first, outcome.second); });
  });
}

void TransferEngine::saved(const std::optional<QueueStore::Failure>& failure,
                           const std::vector<std::filesystem::path>& setAside) {
  if (!setAside.empty()) {
    QueueSetAside event{.names = {}, .partly = damagedPartly_};
    std::string names;
    for (const auto& path : setAside) {
      event.names.push_back(path.filename().string());
      names += (names.empty() ? "" : " and ") + path.string();
    }
    log_.write("The saved queue that could not be read was set aside as " + names);
    send(event);
  }
  // The saved files keep what they held when a save fails, and the next
  // save sends the whole job; the ticker tries it every few seconds. The
  // log says so once, and once more when saving works again; the problem
  // shows for as long as it lasts. A store that cannot be written at all
  // (a folder in place of queue.json, a folder Trov may not write to) holds
  // the queue: what would be sent could not be kept track of. A full disk
  // does not: it passes, and the files still land meanwhile.
  if (failure) {
    if (!saveFailing_) {
      log_.write("Could not save the queue; it is tried again at the next change (" +
                 failure->what + ")");
    }
    saveFailing_ = true;
    saveWholeNext_ = true;
    if (saveProblem.get() != failure->what) saveProblem.set(failure->what);
    if (failure->code != 0 && !failure->diskFull()) {
      setHold(holdQueue, "Waiting until the queue can be saved");
    } else {
      clearHold(holdQueue);
    }
    return;
  }
  if (saveFailing_) log_.write("The queue is saved again");
  saveFailing_ = false;
  if (saveProblem.get()) saveProblem.set(std::nullopt);
  clearHold(holdQueue);
}

// ---- pump and the end of a job -------------------------------------------------

void TransferEngine::pump() {
  // Once paused for quitting, the cancelled files must not start again.
  if (quitting_) return;
  if (!job.get() || job.get()->isPaused || hold.get()) {
    finishIfIdle();
    return;
  }
  const auto running = static_cast<std::size_t>(std::max<std::int64_t>(maxConcurrentFiles, 0));
  const Line line = lineFor(running);
  if (tasks_.size() >= line.small) return;
  fileWorkers_.grow(static_cast<int>(running));
  bool started = false;
  const auto& items = job.get()->items;
  // Items before pumpFrom_ are settled, in flight or running; anything that
  // puts one back in the queue moves pumpFrom_ back to it.
  const std::size_t from = pumpFrom_;
  std::size_t i = from;
  for (; i < items.size() && tasks_.size() < line.small; ++i) {
    if (items[i].state != ItemState::queued || tasks_.count(items[i].id)) continue;
    // A larger file waits for the short line; none behind it goes first.
    const bool small = items[i].size <= UploadRun::kReadWhole;
    if (!small && tasks_.size() >= line.large) break;
    started = true;
    startRun(items[i], small ? line.smallRefill : line.largeRefill);
    // startRun may end the run at once (and pump again) or change the job.
    if (!job.get() || quitting_ || hold.get() || job.get()->isPaused) return;
  }
  if (pumpFrom_ == from) pumpFrom_ = i;
  hashAhead();
  if (!started) finishIfIdle();
}

TransferEngine::Line TransferEngine::lineFor(std::size_t running) {
  // Files wait in line behind the running ones, so a worker done with a file
  // takes up the next at once instead of waiting for the main queue to hand
  // it one, and the main queue need not hear of every file's end at once.
  // Larger files keep a short line (twice as many again as run), as the
  // hasher ahead works down it. Small files, which their runs read whole,
  // wait in a long one: a worker goes from one to the next for dozens of
  // files before the main queue must wake to hand out more, instead of every
  // few files.
  return Line{.large = 3 * running,
              .small = 16 * running,
              .largeRefill = running,
              .smallRefill = 4 * running};
}

void TransferEngine::hashAhead() {
  // The files in line and the next ones are hashed while those before them
  // are sent; a large file is hashed by its own run, which shows how far it
  // has got.
  constexpr std::int64_t kLargest = 64 * 1024 * 1024;
  std::vector<HashAhead::File> next;
  const auto& items = job.get()->items;
  const auto running = static_cast<std::size_t>(std::max<std::int64_t>(maxConcurrentFiles, 1));
  const std::size_t wanted = 3 * running;
  auto consider = [&](const TransferItem& item) {
    // Small files are read once by their own runs.
    if (item.sha256 || item.size > kLargest || item.size <= UploadRun::kReadWhole) return;
    next.push_back({item.id, item.localPath});
  };
  // Runs for which a worker is free now start at once: they hash their
  // files themselves and show how far they have got.
  std::size_t free = running;
  for (const auto& [id, task] : tasks_) {
    if (task->started && free > 0) --free;
  }
  for (const Uuid& id : waitingRuns_) {
    if (free > 0) {
      --free;
      continue;
    }
    if (const auto it = itemIndex_.find(id); it != itemIndex_.end()) consider(items[it->second]);
  }
  // The next files in line, hashed ahead or not: the walk does not go on
  // past small files looking for large ones, or every pump of a queue of
  // small files would walk the rest of the queue.
  std::size_t looked = 0;
  for (std::size_t i = pumpFrom_; i < items.size() && looked < wanted; ++i) {
    const TransferItem& item = items[i];
    if (item.state != ItemState::queued || tasks_.count(item.id)) continue;
    ++looked;
    consider(item);
  }
  hashes_.want(std::move(next));
}

void TransferEngine::finishIfIdle() {
  if (!tasks_.empty() || !worked_ || !job.get()) return;
  const bool anyQueued = std::any_of(job.get()->items.begin(), job.get()->items.end(),
                                     [](const auto& i) { return i.state == ItemState::queued; });
  if (anyQueued && !job.get()->isPaused && holds_.empty()) return;
  worked_ = false;
  recompute();
  const Overall o = overall.get();
  if (o.remaining() != 0) return;
  log_.write("Finished: " + Format::count(o.filesVerified, "file") + " landed and checked, " +
             std::to_string(o.filesFailed) + " failed, " + std::to_string(o.filesSkipped) +
             " skipped, " + std::to_string(o.filesConflict) + " waiting on a decision");
  send(JobFinished{o.filesVerified, o.filesFailed, o.filesSkipped, o.filesConflict});
}

void TransferEngine::cancelAllTasks() {
  // Those still in line end at once when a worker takes them up. The line
  // is stopped from its end: a worker freed by the stop of a file before
  // them would otherwise take up the next before its stop, and read it.
  for (auto it = waitingRuns_.rbegin(); it != waitingRuns_.rend(); ++it) {
    if (const auto found = tasks_.find(*it); found != tasks_.end())
      found->second->stop.request_stop();
  }
  for (auto& [id, task] : tasks_) task->stop.request_stop();
  hashes_.drop();
}

void TransferEngine::rebuildIndex() {
  itemIndex_.clear();
  pumpFrom_ = 0;
  indexFrom(0);
}

void TransferEngine::indexFrom(std::size_t first) {
  if (!job.get()) return;
  const auto& items = job.get()->items;
  itemIndex_.reserve(items.size());
  for (std::size_t i = first; i < items.size(); ++i) itemIndex_[items[i].id] = i;
  mayStartFrom(first);
}

void TransferEngine::onTick() {
  ++tick_;
  // The runs' changes that could wait, before the progress made of them.
  mailbox_->drain(*this);
  recompute();
  if (tick_ % 60 == 0) reconsiderSchedule(false);
  // A save that failed is tried again every 5 s, also while nothing
  // changes (a held queue changes nothing), so the problem goes with its
  // cause.
  if (saveFailing_ && tick_ % 10 == 0) saveNow(/*whole=*/true);
}

void TransferEngine::send(const Event& event) {
  if (onEvent) onEvent(event);
}

}  // namespace trov
