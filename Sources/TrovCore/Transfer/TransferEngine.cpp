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
      slots_(std::make_unique<TransferEngineChunkSlots>(std::max(chunkSlots, 0))) {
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
  for (auto& [id, task] : tasks_) task->stop.request_stop();
  for (auto& task : retired_) task->stop.request_stop();
  for (auto& helper : helpers_) helper.thread.request_stop();
  // Joins the workers; each ends at its next blocking call.
  tasks_.clear();
  retired_.clear();
  helpers_.clear();
  slots_.reset();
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
  if (!job.get()) {
    std::optional<TransferJob> saved;
    try {
      saved = store_.load();
    } catch (...) {
      // An unreadable saved queue counts as none; the file stays for a look.
    }
    if (saved) {
      const std::string count =
          Format::count(static_cast<std::int64_t>(saved->items.size()), "file");
      const std::string place = saved->destination.empty() ? "the trov root" : saved->destination;
      job.set(std::move(saved));
      rebuildIndex();
      log_.write("Picked up the saved queue: " + count + " for " + place);
    }
  }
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
  job.modify([](auto& j) {
    j->isPaused = true;
    j->pausedByTrov = true;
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
  job.modify([](auto& j) {
    j->isPaused = false;
    j->pausedByTrov.reset();
  });
  log_.write("Resumed");
  samples_.clear();
  recompute();
  flush();
  pump();
}

void TransferEngine::pauseForQuit() {
  quitting_ = true;
  cancelAllTasks();
  ticker_.cancel();
  if (monitor_) {
    monitor_->cancel();
    monitor_.reset();
  }
  if (job.get()) {
    job.modify([](auto& j) {
      for (auto& item : j->items) {
        if (isInFlight(item.state)) item.state = ItemState::queued;
      }
    });
  }
}

void TransferEngine::flush() {
  saveTimer_.cancel();
  savePending_ = false;
  saveNow();
}

void TransferEngine::scheduleSave() {
  if (savePending_) return;
  savePending_ = true;
  saveTimer_ = runtime_.queue.schedule(1s, [alive = std::weak_ptr(alive_), this] {
    if (!alive.lock()) return;
    savePending_ = false;
    saveNow();
  });
}

void TransferEngine::saveNow() {
  // The saved file keeps its previous content when a save fails; the next
  // change tries again. The log says so once, and once more when it works.
  try {
    store_.save(job.get());
  } catch (const std::exception& e) {
    if (!saveFailing_) {
      log_.write(std::string("Could not save the queue; it is tried again at the next change (") +
                 e.what() + ")");
    }
    saveFailing_ = true;
    return;
  }
  if (saveFailing_) log_.write("The queue is saved again");
  saveFailing_ = false;
}

// ---- pump and the end of a job -------------------------------------------------

void TransferEngine::pump() {
  // Once paused for quitting, the cancelled files must not start again.
  if (quitting_) return;
  if (!job.get() || job.get()->isPaused || hold.get()) {
    finishIfIdle();
    return;
  }
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxConcurrentFiles, 0));
  if (tasks_.size() >= limit) return;
  bool started = false;
  for (const auto& item : job.get()->items) {
    if (item.state != ItemState::queued || tasks_.count(item.id)) continue;
    if (tasks_.size() >= limit) break;
    worked_ = true;
    activeItemIDs.modify([&](auto& ids) { ids.insert(item.id); });
    auto& task = tasks_[item.id] = std::make_unique<ItemTask>();
    started = true;
    poster()(
        [id = item.id, task = task.get()](TransferEngine& engine) { engine.startRun(id, task); });
  }
  if (!started) finishIfIdle();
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
  for (auto& [id, task] : tasks_) task->stop.request_stop();
}

void TransferEngine::rebuildIndex() {
  itemIndex_.clear();
  if (!job.get()) return;
  for (std::size_t i = 0; i < job.get()->items.size(); ++i) itemIndex_[job.get()->items[i].id] = i;
}

void TransferEngine::onTick() {
  ++tick_;
  recompute();
  if (tick_ % 60 == 0) reconsiderSchedule(false);
}

void TransferEngine::send(const Event& event) {
  if (onEvent) onEvent(event);
}

}  // namespace trov
