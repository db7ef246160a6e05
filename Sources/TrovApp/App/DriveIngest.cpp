/*
 * Takes a drive from offer to report. An offer publishes a draft. Starting asks the service for an
 * ingest id on a worker and, back on the main queue, puts that id on the engine's job before
 * handing over the files. When the job ends, or a decision leaves nothing to send, the item states
 * are counted into a published outcome, and the service is told at once only if no file stayed
 * out. The engine's job is the shared record here, so it is read anew at each step and left alone
 * when it is not an ingest.
 */
#include "TrovApp/App/DriveIngest.hpp"

#include <algorithm>

#include "Platform/Volumes.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/ItemState.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {

namespace {

// Callers rely on this before they dereference `job->ingest`; a job without it is an ordinary
// transfer.
bool isIngestJob(const std::optional<TransferJob>& job) {
  return job && job->ingest;
}

// Dereferences `job.ingest` unchecked, so the job must already have passed isIngestJob.
IngestFile fileOf(const TransferJob& job, const TransferItem& item, std::string why) {
  return IngestFile{.source = job.ingest->source(item.localPath),
                    .path = job.serverPath(item),
                    .size = item.size,
                    .why = std::move(why)};
}

}  // namespace

void DriveIngest::chooseDriveToIngest() {
  if (!ports_.chooseFolder) return;
  const FolderQuestion question{.message = "Choose the drive or card to put in the trov.",
                                .prompt = "Ingest",
                                .startIn = drivesFolder(ports_.user)};
  ports_.chooseFolder(question, [ref = self_.ref()](std::optional<std::filesystem::path> chosen) {
    auto* ingest = ref.get();
    // The chooser answers later, when this object may be gone; no chosen folder means no offer.
    if (!ingest || !chosen) return;
    // A folder inside a drive stands for the whole drive.
    const auto mount = Volumes::system().mountOf(*chosen);
    // Both a mount and a volume name are needed. A folder DCIM on a named card mounted at
    // /media/CARD offers /media/CARD, while a folder with no volume name is offered as it is.
    const bool onDrive = mount && Volumes::system().volumeName(*chosen);
    ingest->offerIngest(onDrive ? mount->mountPath : *chosen);
  });
}

void DriveIngest::offerIngest(const std::filesystem::path& volume) {
  const auto name = Volumes::system().volumeName(volume);
  const auto uuid =
      ports_.volumeUUIDOf ? ports_.volumeUUIDOf(volume) : Volumes::system().volumeUUID(volume);
  // A trailing slash leaves the filename empty, so "/media/CARD/" takes "CARD" from its parent
  // path. This name is used when the volume has none or an empty one.
  const std::string last = volume.filename().empty() ? volume.parent_path().filename().string()
                                                     : volume.filename().string();
  ports_.pending.set(IngestDraft{.id = Uuid::random(),
                                 .volume = volume,
                                 .name = name && !name->empty() ? *name : last,
                                 .uuid = uuid});
  ports_.windows.openSettings();
}

// Looks at whatever job the engine has, so an ordinary transfer still running blocks a new ingest
// too. Failed items do not count as work; otherwise one failure would keep the job from being
// settled or closed.
bool DriveIngest::ingestBusy() const {
  const auto& job = ports_.engine.job.get();
  if (!job) return false;
  return std::any_of(job->items.begin(), job->items.end(), [](const TransferItem& item) {
    return !isFinished(item.state) && item.state != ItemState::failed;
  });
}

void DriveIngest::startIngest(const IngestDraft& draft,
                              const std::vector<std::filesystem::path>& picks,
                              const std::vector<std::string>& leftOut,
                              const std::string& destination, std::int64_t files,
                              std::int64_t bytes, IngestOptions how,
                              std::function<void(std::exception_ptr)> done) {
  const bool emailMe = how.emailMe;
  const bool keepAwake = how.keepAwake;
  // An empty callback is replaced once here, so the later paths can call `done` without testing
  // it.
  if (!done) done = [](std::exception_ptr) {};
  if (ingestBusy()) {
    done(std::make_exception_ptr(IngestError::busy()));
    return;
  }
  // Nothing is running at this point, so what is left is an old job whose items must not be
  // counted with the new ingest. It goes before the service is asked, and so also when the service
  // then refuses.
  if (ports_.engine.job.get()) ports_.engine.clearAll();

  // Runs on the main queue once the service has answered.
  auto begun = [=, this](const IngestStart& start) {
    // This runs after startIngest has returned, hence the copies. The captured `this` is raw: call
    // `begun` only after the live reference has been checked, as the posted callback does.
    ports_.engine.ensureJob(draft.name, destination, ports_.settings().clientName);
    ports_.engine.setDestination(destination);
    ports_.engine.setTitle(draft.name);
    // Must come before stayAwake, which reads the ingest id from the job, and before `add`, so
    // that the files join a job already marked as an ingest.
    ports_.engine.setIngest(IngestInfo{.id = start.id,
                                       .drive = draft.name,
                                       .volumePath = draft.volume.string(),
                                       .volumeUUID = draft.uuid,
                                       .emailMe = emailMe,
                                       .keepAwake = keepAwake,
                                       .leftOut = leftOut,
                                       .startedAt = ports_.queue.clock().now()});
    // Places are keyed by volume UUID, so a drive without one is not remembered. A second ingest
    // of the same drive overwrites its place and keeps those of other drives.
    if (draft.uuid) {
      ports_.changeSettings([&](AppSettings& s) {
        auto places = s.ingestPlaces.value_or(std::map<std::string, std::string>{});
        places[*draft.uuid] = destination;
        s.ingestPlaces = std::move(places);
      });
    }
    if (keepAwake) stayAwake(draft.name);
    ports_.log.write("Ingest " + std::to_string(start.id) + ": " + draft.name + " into " +
                     (destination.empty() ? std::string("the trov") : destination) + ", " +
                     std::to_string(files) + " files, " + Format::bytes(bytes));
    ports_.engine.add(picks, [done](std::int64_t) { done(nullptr); });
  };

  // `api` is a reference to a pointer that can be replaced, so the shared pointer is copied: the
  // request stays with the client it began with.
  ports_.workers.start([api = ports_.api, ref = self_.ref(), &queue = ports_.queue, draft,
                        destination, files, bytes, emailMe, begun, done](std::stop_token stop) {
    std::optional<IngestStart> start;
    std::exception_ptr error;
    try {
      start = api->ingestBegin(draft.name, destination, files, bytes, emailMe, stop);
    } catch (...) {
      error = std::current_exception();
    }
    queue.post([ref, start, error, begun, done] {
      // With the owner gone, neither `begun` nor `done` runs.
      if (!ref.get()) return;
      if (error)
        done(error);
      else
        begun(*start);
    });
  });
}

void DriveIngest::stayAwake(const std::string& drive) {
  // One hold at a time: a second call while one is held changes nothing, not even the id it was
  // taken for.
  if (awakeHold_ || !ports_.inhibitor) return;
  auto hold = ports_.inhibitor->inhibit("Trov is putting " + drive + " in the trov");
  if (!hold) return;
  awakeHold_ = std::move(hold);
  const auto& job = ports_.engine.job.get();
  // Without an ingest job the id stays empty. An id never equals an empty optional, so the watch
  // then lets go at the next job change.
  awakeFor_ = isIngestJob(job) ? std::optional(job->ingest->id) : std::nullopt;
  ports_.log.write("Keeping this computer awake until " + drive + " is in");
}

// Destroying the hold is what releases it, and calling this without one does nothing.
void DriveIngest::letGoOfAwake() {
  awakeHold_.reset();
  awakeFor_.reset();
}

void DriveIngest::resumeIngestIfNeeded() {
  // Let go also when the ingest's job is cleared or replaced unreported.
  awakeWatch_ =
      ports_.engine.job.subscribe([ref = self_.ref()](const std::optional<TransferJob>& now) {
        auto* ingest = ref.get();
        if (!ingest || !ingest->awakeHold_) return;
        // A hold taken for ingest 7 survives changes to job 7, and goes when the job is cleared,
        // is an ordinary one or belongs to ingest 8.
        if (!isIngestJob(now) || now->ingest->id != ingest->awakeFor_) ingest->letGoOfAwake();
      });
  const auto& job = ports_.engine.job.get();
  // The hold does not outlive the process, so it is taken again, but only if it was asked for and
  // there is still something to send.
  if (isIngestJob(job) && !job->ingest->reported && job->ingest->keepAwake && ingestBusy())
    stayAwake(job->ingest->drive);
}

void DriveIngest::ingestFinished(std::int64_t verified, std::int64_t failed) {
  const auto& job = ports_.engine.job.get();
  if (!isIngestJob(job)) return;
  const auto already = static_cast<std::int64_t>(std::count_if(
      job->items.begin(), job->items.end(), [](const TransferItem& i) { return i.alreadyThere; }));
  // Files in conflict did not go in either, whatever the event counted.
  const auto notInJob = static_cast<std::int64_t>(
      std::count_if(job->items.begin(), job->items.end(), [](const TransferItem& i) {
        return i.state == ItemState::conflict || i.state == ItemState::failed;
      }));
  // If the event says 2 failed while the items show 2 failed and 1 in conflict, 3 did not go in.
  const std::int64_t notIn = std::max(failed, notInJob);
  // Files already there are taken out of the verified count: 100 verified with 30 already there
  // gives 70 checked. The floor of 0 covers an event that counted fewer than the items show.
  IngestOutcome outcome{.id = Uuid::random(),
                        .drive = job->ingest->drive,
                        .destination = job->destination,
                        .volume = job->ingest->volumePath,
                        .checked = std::max<std::int64_t>(0, verified - already),
                        .already = already,
                        .failed = notIn};
  // Taken from the outcome because reportIngest calls into the engine, which may change the job
  // behind the `job` reference.
  const std::string drive = outcome.drive;
  // With files left out the report waits, for finishWithoutThem or for a later run in which
  // everything goes in.
  if (notIn == 0) reportIngest();
  ports_.outcome.set(outcome);
  ports_.windows.openSettings();
  if (!ports_.bundleIdentifier) return;
  UserNotification note;
  note.id = "ingest-" + Uuid::random().uuidString();
  if (notIn > 0) {
    note.title = Format::count(notIn, "file") + " from " + drive + " did not go in";
    note.body = "The rest are in the trov and checked. Open Trov to try them again.";
  } else {
    note.title = drive + " is safely in the trov";
    note.body = "All " + Format::count(verified, "file") + " landed and every one was checked.";
  }
  ports_.notifier.post(note);
}

// `done` runs at once when there is nothing to report, otherwise after the service's answer,
// whether that was success or failure.
void DriveIngest::reportIngest(Done done) {
  const auto& job = ports_.engine.job.get();
  if (!isIngestJob(job) || job->ingest->reported) {
    if (done) done();
    return;
  }
  // A copy, because the engine is about to be told of the report while the lists and the activity
  // entry still need the job as it was.
  const TransferJob reported = *job;
  const IngestInfo& ingest = *reported.ingest;
  std::vector<IngestFile> skipped, notSent;
  std::int64_t verified = 0;
  for (const auto& item : reported.items) {
    if (item.alreadyThere) skipped.push_back(fileOf(reported, item, ""));
    if (item.state == ItemState::conflict)
      notSent.push_back(fileOf(reported, item, "a different file with this name is already there"));
    else if (item.state == ItemState::failed)
      notSent.push_back(fileOf(reported, item, item.error.value_or("")));
    if (item.state == ItemState::verified) ++verified;
  }
  // Marked before the request goes out, so a second call stops at the check above. A request that
  // fails is logged and not repeated, and the awake hold does not wait for the answer.
  ports_.engine.ingestReported();
  letGoOfAwake();

  const Date now = ports_.queue.clock().now();
  ActivityEntry entry;
  entry.at = now;
  entry.text = "Ingested " + ingest.drive + ": " + Format::count(verified, "file");
  entry.kind = "put";
  entry.place = ActivityEntry::placeOf(reported.destination);
  entry.folder = reported.destination;
  SharedActivity::note(entry, SharedStore::folder(), now);

  const std::string id = std::to_string(ingest.id);
  // `ingest` refers into the local copy, but capturing it by value copies the whole struct, so the
  // worker does not depend on this frame.
  ports_.workers.start([api = ports_.api, ref = self_.ref(), &queue = ports_.queue, ingest, skipped,
                        notSent, id, done](std::stop_token stop) {
    std::optional<std::string> problem;
    try {
      api->ingestFinish(ingest.id, skipped, ingest.leftOut, notSent, stop);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    queue.post([ref, id, problem, done] {
      auto* owner = ref.get();
      if (!owner) return;
      owner->ports_.log.write(problem ? "Ingest " + id +
                                            ": could not tell the trov it is done: " + *problem
                                      : "Ingest " + id + ": told the trov everything has gone up");
      // An outcome finished without its failed files shows whether the
      // service heard of it.
      if (auto shown = owner->ports_.outcome.get();
          shown && shown->finishedWithout && !shown->told) {
        shown->told = !problem;
        owner->ports_.outcome.set(*shown);
      }
      if (done) done();
    });
  });
}

void DriveIngest::finishWithoutThem() {
  auto shown = ports_.outcome.get();
  if (!shown) return;
  shown->id = Uuid::random();
  shown->finishedWithout = true;
  // Empty means no answer yet. The callback in reportIngest fills in only an empty value on an
  // outcome marked finished, so this is published before the report starts.
  shown->told = std::nullopt;
  ports_.outcome.set(*shown);
  reportIngest();
}

void DriveIngest::tryAgain() {
  // Cleared first, because settle can publish a new outcome straight away when there was nothing
  // to retry. If files are being sent again, settle finds the engine busy and leaves the end to
  // the job.
  ports_.outcome.set(std::nullopt);
  ports_.engine.retryFailed();
  settle();
}

void DriveIngest::decide(const Uuid& item, bool replace) {
  ports_.engine.resolveConflict(item, replace);
  settle();
}

void DriveIngest::settle() {
  const auto& job = ports_.engine.job.get();
  if (!isIngestJob(job) || job->ingest->reported || ingestBusy()) return;
  const auto in = [&](ItemState state) {
    return static_cast<std::int64_t>(
        std::count_if(job->items.begin(), job->items.end(),
                      [&](const TransferItem& i) { return i.state == state; }));
  };
  // Only failed items are passed on; ingestFinished adds the conflicts from the job itself. With
  // 40 verified, 1 failed and 2 in conflict it gets 40 and 1, and reports 3 left out.
  ingestFinished(in(ItemState::verified), in(ItemState::failed));
}

void DriveIngest::closeIngest() {
  ports_.outcome.set(std::nullopt);
  // An ordinary job, or an ingest still sending, stays in the engine when the result is closed.
  if (isIngestJob(ports_.engine.job.get()) && !ingestBusy()) ports_.engine.clearAll();
}

void DriveIngest::ejectDrive(const std::filesystem::path& volume) {
  if (!ports_.ejectDrive) return;
  // The function and the path are copied, so the worker does not need this object to live on.
  ports_.workers.start([eject = ports_.ejectDrive, volume](std::stop_token) { eject(volume); });
}

DriveIngest::DriveIngest(Ports ports) : ports_(std::move(ports)) {}

}  // namespace trov
