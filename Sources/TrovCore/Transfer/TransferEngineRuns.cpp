// Runs of files: started and ended on the main queue, with the changes each
// run reports on its way.

#include "TrovCore/Service/CaughtError.hpp"
#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

// ---- the outbox of a run ------------------------------------------------------------

void TransferEngine::Mailbox::ready(std::shared_ptr<RunOutbox> outbox, bool now) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (outbox) ready_.push_back(std::move(outbox));
    if (now) post = !std::exchange(posted_, true);
  }
  if (post) post_([self = shared_from_this()](TransferEngine& e) { self->drain(e); });
}

void TransferEngine::Mailbox::drain(TransferEngine& engine) {
  std::vector<std::shared_ptr<RunOutbox>> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(ready_);
    posted_ = false;
  }
  // The runs that end in one batch get one pump after it, not one each:
  // each pump also lists the files to hash next.
  if (std::exchange(engine.draining_, true)) {
    for (const auto& outbox : ready) outbox->drain(engine);
    return;
  }
  struct Done {
    TransferEngine& engine;
    ~Done() { engine.draining_ = false; }
  };
  {
    const Done done{engine};
    for (const auto& outbox : ready) outbox->drain(engine);
  }
  if (std::exchange(engine.pumpAfterDrain_, false)) engine.pump();
}

void TransferEngine::RunOutbox::tell(bool first, bool now) {
  if (!first && !now) return;
  if (const auto mailbox = mailbox_.lock())
    mailbox->ready(first ? shared_from_this() : nullptr, now);
}

void TransferEngine::RunOutbox::add(Step step, bool now) {
  bool first, send;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(step));
    first = !std::exchange(listed_, true);
    send = now && !std::exchange(urgent_, true);
  }
  tell(first, send);
}

void TransferEngine::RunOutbox::drain(TransferEngine& engine) {
  // The spare room goes in for what waits, and comes back after: a drain
  // that a step sets off within this one finds none and makes its own.
  std::vector<Step> batch = std::move(spare_);
  Moving moving = std::move(spareMoving_);
  batch.clear();
  moving.clear();
  {
    std::lock_guard lock(mutex_);
    batch.swap(waiting_);
    moving.swap(moving_);
    listed_ = false;
    urgent_ = false;
  }
  for (auto& step : batch) apply(engine, step);
  for (const auto& [index, bytes] : moving) engine.notePartial(id_, generation_, index, bytes);
  if (spare_.capacity() < batch.capacity()) spare_ = std::move(batch);
  if (spareMoving_.capacity() < moving.capacity()) spareMoving_ = std::move(moving);
}

void TransferEngine::RunOutbox::apply(TransferEngine& e, Step& step) {
  switch (step.kind) {
    case Step::Kind::started:
      e.runStarted(id_, generation_);
      break;
    case Step::Kind::edit:
      e.set(id_, step.edit);
      if (step.saveSoon) e.scheduleSave();
      break;
    case Step::Kind::hashing:
      e.hashingBytes.modify([&](auto& m) { m[id_] = step.number; });
      break;
    case Step::Kind::hashed:
      e.hashingBytes.modify([&](auto& m) { m.erase(id_); });
      break;
    case Step::Kind::landed:
      e.recordChunk(id_, step.number);
      break;
    case Step::Kind::dropped:
      e.partial_.erase(id_);
      e.inFlightBytes.modify([&](auto& m) { m.erase(id_); });
      break;
    case Step::Kind::decision:
      e.send(DecisionNeeded{decisionName_});
      break;
    case Step::Kind::ended:
      e.runEnded(id_, generation_, end_.name, end_.path, end_.error, end_.cancelled);
      break;
    case Step::Kind::hashTaken:
      e.set(id_, [&](TransferItem& i) {
        UploadRun::takeHash(i, step.heldText(), step.number, step.mtime, step.readWhole);
      });
      break;
    case Step::Kind::uploading:
      e.set(id_,
            [&](TransferItem& i) { UploadRun::takeUpload(i, step.heldText(), step.number, {}); });
      e.scheduleSave();
      break;
  }
}

bool TransferEngine::RunOutbox::saveCannotWait() const {
  const auto mailbox = mailbox_.lock();
  return mailbox && !mailbox->saveDue();
}

void TransferEngine::RunOutbox::started() {
  const auto mailbox = mailbox_.lock();
  const bool first = mailbox && mailbox->runStarts();
  add(Step(Step::Kind::started), first);
}

void TransferEngine::RunOutbox::change(std::function<void(TransferItem&)> edit, bool saveSoon) {
  const bool now = saveSoon && saveCannotWait();
  add(Step(std::move(edit), saveSoon), now);
}

void TransferEngine::RunOutbox::hashed(const HashAhead::Hashed& made, bool readWhole) {
  if (made.sha256.size() > Step::kText) return Reporter::hashed(made, readWhole);
  Step step(Step::Kind::hashTaken, made.sha256, made.size);
  step.mtime = made.mtime;
  step.readWhole = readWhole;
  add(std::move(step));
}

void TransferEngine::RunOutbox::uploading(const std::string& uploadID, std::int64_t chunkSize,
                                          std::vector<std::int64_t> done) {
  // A resumed upload's chunks go as an edit: a list has no fixed room.
  if (uploadID.size() > Step::kText || !done.empty())
    return Reporter::uploading(uploadID, chunkSize, std::move(done));
  Step step(Step::Kind::uploading, uploadID, chunkSize);
  step.saveSoon = true;
  add(std::move(step), saveCannotWait());
}

void TransferEngine::RunOutbox::hashing(std::optional<std::int64_t> bytesRead) {
  if (bytesRead) {
    add(Step(Step::Kind::hashing, *bytesRead));
  } else {
    add(Step(Step::Kind::hashed));
  }
}

void TransferEngine::RunOutbox::chunkMoving(std::int64_t index, std::int64_t bytes) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(moving_.begin(), moving_.end(),
                                 [&](const auto& chunk) { return chunk.first == index; });
    if (it != moving_.end()) {
      it->second = bytes;
    } else {
      moving_.emplace_back(index, bytes);
    }
    first = !std::exchange(listed_, true);
  }
  tell(first, false);
}

void TransferEngine::RunOutbox::chunkLanded(std::int64_t index) {
  {
    std::lock_guard lock(mutex_);
    // Its bytes are counted as landed now.
    std::erase_if(moving_, [&](const auto& chunk) { return chunk.first == index; });
  }
  add(Step(Step::Kind::landed, index));
}

void TransferEngine::RunOutbox::chunksDropped() {
  {
    std::lock_guard lock(mutex_);
    moving_.clear();
  }
  add(Step(Step::Kind::dropped));
}

void TransferEngine::RunOutbox::decisionNeeded(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    decisionName_ = name;
  }
  add(Step(Step::Kind::decision), true);
}

void TransferEngine::RunOutbox::ended(std::string name, std::string path, std::exception_ptr error,
                                      bool cancelled, bool now) {
  if (const auto mailbox = mailbox_.lock()) mailbox->runEnds();
  {
    std::lock_guard lock(mutex_);
    end_ = {std::move(name), std::move(path), std::move(error), cancelled};
  }
  add(Step(Step::Kind::ended), now);
}

// ---- starting and ending runs ---------------------------------------------------------

void TransferEngine::set(const Uuid& id, const std::function<void(TransferItem&)>& change) {
  const auto it = itemIndex_.find(id);
  if (it == itemIndex_.end() || !job.get()) return;
  job.modify([&](auto& j) { change(j->items.at(it->second)); });
  unsaved_.items.insert(id);
  if (job.get()->items.at(it->second).state == ItemState::queued) mayStartFrom(it->second);
}

std::optional<TransferItem> TransferEngine::item(const Uuid& id) const {
  const auto it = itemIndex_.find(id);
  if (it == itemIndex_.end() || !job.get() || it->second >= job.get()->items.size())
    return std::nullopt;
  return job.get()->items[it->second];
}

bool TransferEngine::isCurrent(const Uuid& id, std::uint64_t generation) const {
  const auto found = tasks_.find(id);
  return found != tasks_.end() && found->second->generation == generation;
}

// Called by the pump with a queued item that has no task yet. The run waits
// in line for a file worker, which takes it up as soon as it is done with
// the file before: the main queue is not asked in between.
void TransferEngine::startRun(const TransferItem& item, std::size_t refillAt) {
  worked_ = true;
  auto& task = tasks_[item.id] = std::make_unique<ItemTask>();
  task->generation = ++generations_;
  const std::uint64_t generation = task->generation;
  const TransferJob& current = *job.get();
  if (current.ingest && !driveIsHere(*current.ingest)) {
    set(item.id, [](TransferItem& i) {
      if (isInFlight(i.state)) i.state = ItemState::queued;
    });
    setHold(holdDrive, current.ingest->waitingLine());
    taskEnded(item.id, generation);
    return;
  }
  UploadRun::Setup setup{.item = item,
                         .ingest = current.ingest,
                         .path = current.serverPath(item),
                         .api = api_,
                         .retry = RetryPolicy{.base = retryBase, .maxAttempts = maxAttempts},
                         .pollInterval = pollInterval,
                         .stop = task->stop.get_token()};
  auto outbox = std::make_shared<RunOutbox>(mailbox_, item.id, generation);
  waitingRuns_.push_back(item.id);
  fileWorkers_.submit(nullptr, [this, setup = std::move(setup), outbox, refillAt]() mutable {
    outbox->started();
    // What the end needs to say of a file that failed.
    std::string name = setup.item.name();
    std::string path = setup.path;
    const std::stop_token stop = setup.stop;
    std::exception_ptr error;
    try {
      // Stopped while it waited in line: it ends without reading its file.
      if (stop.stop_requested()) throw Cancelled();
      UploadRun(std::move(setup), means_, *outbox).run();
    } catch (...) {
      error = std::current_exception();
    }
    // While enough files wait in line, the end can wait for the tick or the
    // next end that cannot.
    outbox->ended(std::move(name), std::move(path), error, stop.stop_requested(),
                  fileWorkers_.waiting() <= refillAt);
  });
}

void TransferEngine::runStarted(const Uuid& id, std::uint64_t generation) {
  if (!isCurrent(id, generation)) return;
  tasks_.at(id)->started = true;
  // Runs start in the order they were handed out: this one is at the front.
  if (const auto it = std::find(waitingRuns_.begin(), waitingRuns_.end(), id);
      it != waitingRuns_.end())
    waitingRuns_.erase(it);
  activeItemIDs.modify([&](auto& ids) { ids.insert(id); });
}

void TransferEngine::runEnded(const Uuid& id, std::uint64_t generation, const std::string& name,
                              const std::string& path, std::exception_ptr error, bool cancelled) {
  if (error) endRunWithError(id, name, path, error, cancelled);
  taskEnded(id, generation);
}

void TransferEngine::endRunWithError(const Uuid& id, const std::string& name,
                                     const std::string& path, std::exception_ptr error,
                                     bool cancelled) {
  auto backToQueued = [&] {
    set(id, [](TransferItem& i) {
      if (isInFlight(i.state)) i.state = ItemState::queued;
    });
  };
  const CaughtError caught = CaughtError::of(error);
  // Also the hasher stopped by the run's stop.
  if (caught.cancelled()) return backToQueued();
  if (caught.is(TrovAPIError::Kind::unauthorized)) {
    // A run stopped before its refusal came in was stopped by the pause of
    // an earlier refusal, which is being dealt with (or by the person): the
    // file asks again when the queue goes on.
    if (cancelled) return backToQueued();
    set(id, [](TransferItem& i) { i.state = ItemState::queued; });
    pauseBecauseTheTrovRefused(
        "The trov refused this computer's token; the queue is paused while that is checked");
    send(SignedOut{RefusedToken{.said = caught.trov->message(), .code = caught.trov->code()}});
    return;
  }
  if (caught.is(TrovAPIError::Kind::notConnected)) {
    set(id, [](TransferItem& i) { i.state = ItemState::queued; });
    pauseBecauseTheTrovRefused("No token to send with; the queue waits");
    send(NoToken{});
    return;
  }
  if (cancelled) return backToQueued();
  if (job.get() && job.get()->ingest && !driveIsHere(*job.get()->ingest)) {
    set(id, [](TransferItem& i) {
      i.state = ItemState::queued;
      i.error.reset();
    });
    setHold(holdDrive, job.get()->ingest->waitingLine());
    return;
  }
  const std::string& description = caught.description;
  set(id, [&](TransferItem& i) {
    i.state = ItemState::failed;
    i.error = description;
    i.attempts += 1;
  });
  log_.write("Failed: " + path + ": " + description);
  send(ItemFailed{name, description});
}

void TransferEngine::taskEnded(const Uuid& id, std::uint64_t generation) {
  if (isCurrent(id, generation)) {
    tasks_.erase(id);
    std::erase(waitingRuns_, id);
    activeItemIDs.modify([&](auto& ids) { ids.erase(id); });
    partial_.erase(id);
    // Published only when there is something to take away: most runs have
    // dropped their chunks already and showed no hashing.
    if (inFlightBytes->count(id)) inFlightBytes.modify([&](auto& m) { m.erase(id); });
    if (hashingBytes->count(id)) hashingBytes.modify([&](auto& m) { m.erase(id); });
    if (const auto it = itemIndex_.find(id); it != itemIndex_.end()) mayStartFrom(it->second);
  }
  scheduleSave();
  if (draining_) {
    pumpAfterDrain_ = true;
  } else {
    pump();
  }
}

void TransferEngine::retireTask(const Uuid& id) {
  const auto found = tasks_.find(id);
  if (found == tasks_.end()) return;
  found->second->stop.request_stop();
  tasks_.erase(found);
  std::erase(waitingRuns_, id);
  activeItemIDs.modify([&](auto& ids) { ids.erase(id); });
}

// ---- chunks in flight ----------------------------------------------------------------------

void TransferEngine::notePartial(const Uuid& id, std::uint64_t generation, std::int64_t chunk,
                                 std::int64_t bytes) {
  if (!isCurrent(id, generation)) return;  // its run has ended; the note is stale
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

}  // namespace trov
