/*
 * Asks about drops one at a time and hands the confirmed ones to the engine. The first drop
 * becomes the pending one on screen while a worker counts its files; others wait in a queue until
 * it is cancelled or the engine has added its files. Tags and a share link asked for on confirming
 * are kept as a wish for the last confirmed drop, tied to the entries the engine made for it, and
 * carried out from jobFinished on the files that landed. Service calls and disk walks run on
 * workers, which post their results back to the main queue and check there that this object still
 * lives.
 */
#include "TrovApp/App/DropQueue.hpp"

#include <system_error>

#include "Platform/Cancelled.hpp"
#include "Platform/Volumes.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Transfer/FolderWalker.hpp"

namespace trov {

namespace {

namespace fs = std::filesystem;

std::string items(std::size_t n) {
  return Format::count(static_cast<std::int64_t>(n), "item");
}

std::string folderText(const std::string& destination) {
  return destination.empty() ? std::string("the trov root") : destination;
}

// Blank only when nothing but spaces and tabs; line breaks count as text.
bool isBlankTag(const std::string& tag) {
  return tag.find_first_not_of(" \t") == std::string::npos;
}

// A path as the engine keeps an entry's: no "." or ".." steps, no trailing "/".
fs::path asEntryPath(const fs::path& url) {
  // Works on the text alone, without touching the disk or resolving links. "/a/b/../c/" becomes
  // "/a/c/" and then "/a/c"; the root has no filename either and is kept as it is.
  fs::path p = url.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// No job gives an empty set, so everything the engine adds afterwards counts as new.
std::set<Uuid> entryIDs(const std::optional<TransferJob>& job) {
  std::set<Uuid> ids;
  if (job)
    for (const auto& entry : job->entries) ids.insert(entry.id);
  return ids;
}

// Rethrowing is how the exception behind the pointer is looked at, so the pointer must not be
// null. Something that is not a std::exception is taken as no refusal.
std::optional<RefusedToken> refusedIn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return RefusedToken::from(&e);
  } catch (...) {
  }
  return std::nullopt;
}

// Like refusedIn, needs a pointer that is not null.
bool isCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string files(std::size_t n) {
  return Format::count(static_cast<std::int64_t>(n), "file");
}

// The trov paths of the job's landed files that belong to `entries`.
std::vector<std::string> landedPaths(const TransferJob& job, const std::set<Uuid>& entries) {
  std::vector<std::string> paths;
  for (const auto& item : job.items)
    if (item.state == ItemState::verified && entries.count(item.entryID))
      paths.push_back(job.serverPath(item));
  return paths;
}

}  // namespace

void DropQueue::offerDrop(const std::vector<fs::path>& urls, const DropSource& source,
                          const std::optional<std::string>& suggestedTitle, DropOffer how) {
  std::vector<fs::path> kept;
  for (const auto& url : urls) {
    // With an error code, `exists` gives false instead of throwing, so a path that cannot be
    // examined is left out like one that has gone. If none remains, no question is asked.
    std::error_code ec;
    if (fs::exists(url, ec)) kept.push_back(url);
  }
  if (kept.empty()) return;
  PendingDrop drop(Uuid::random(), std::move(kept), source, suggestedTitle, how.settling,
                   how.wantsShare);
  // `kept` has been moved into the drop, so the count must come from `drop.urls`.
  ports_.log.write("Asked where to put " + items(drop.urls.size()) + " " + source.describe());
  if (!ports_.pending.get())
    present(drop);
  else
    queue_.push_back(std::move(drop));
}

// The drop is published before the counting starts, because the count is accepted only while its
// drop is the pending one.
void DropQueue::present(const PendingDrop& drop) {
  ports_.pending.set(drop);
  // Brings the application forward too; a drive's drop asks for no more
  // attention than that here.
  ports_.windows.openSettings();
  count(drop);
  ports_.queue.post([ref = self_.ref()] {
    if (auto* drops = ref.get()) drops->loadTags();
  });
}

// Walking a large disk can take long, so it runs on a worker with its own copy of the paths and
// the id, while the question is already on screen.
void DropQueue::count(const PendingDrop& drop) {
  ports_.workers.start([ref = self_.ref(), &queue = ports_.queue, id = drop.id,
                        urls = drop.urls](std::stop_token stop) {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    for (const auto& url : urls) {
      // Stopping posts nothing, so the drop keeps the counts and the settling mark it had.
      if (stop.stop_requested()) return;
      try {
        const auto found = FolderWalker::walk(url);
        files += static_cast<std::int64_t>(found.files.size());
        bytes += found.totalBytes();
      } catch (const std::exception&) {
        // Left out of the counts; the drop stays offered.
      }
    }
    queue.post([ref, id, files, bytes] {
      auto* drops = ref.get();
      // By now the drop may have been answered and another be on screen; the id keeps these counts
      // off the wrong one.
      if (!drops || !drops->ports_.pending.get() || drops->ports_.pending.get()->id != id) return;
      drops->ports_.pending.modify([&](std::optional<PendingDrop>& d) {
        d->fileCount = files;
        d->totalBytes = bytes;
        // Settling ends even when some paths could not be walked; the counts then cover only the
        // rest.
        d->settling = false;
      });
    });
  });
}

void DropQueue::confirmDrop(const Uuid& id, const std::string& destination,
                            const std::string& title, const std::vector<std::string>& tags,
                            DropConfirm how) {
  if (!ports_.pending.get()) return;
  if (ports_.pending.get()->id != id) {
    ports_.log.write("Refused an answer for a drop that is not the one on screen");
    return;
  }
  // Copied before the pending value is cleared, since everything below still needs the drop.
  const PendingDrop drop = *ports_.pending.get();
  ports_.pending.set(std::nullopt);

  if (how.alwaysStartHere) {
    ports_.changeSettings([&](AppSettings& s) { s.defaultDestination = destination; });
    ports_.log.write("This computer will start at " + folderText(destination) + " next time");
  }
  // Confirming stores `ask`, which replaces an earlier answer for the same volume.
  if (drop.source.isVolume()) rememberVolume(drop, VolumeRules::Answer::ask);

  // Made with an empty title and destination; the chosen ones follow. An empty title from the
  // sheet is not set, so it does not wipe the title of a job already there.
  ports_.engine.ensureJob("", "", ports_.settings().clientName);
  ports_.engine.setDestination(destination);
  if (!title.empty()) ports_.engine.setTitle(title);

  // There is room for one wish, so tags or a link still waiting from an earlier drop are replaced
  // by this one's.
  pendingTags_.clear();
  for (const auto& tag : tags)
    if (!isBlankTag(tag)) pendingTags_.push_back(tag);
  pendingShare_ = how.makeShareLink;
  wishDrop_ = drop.id;
  // Unset means the engine has not answered yet, which is different from an empty set: a job
  // ending in between leaves the wish waiting.
  wishEntries_.reset();

  std::string line = "Putting " + items(drop.urls.size()) + " in " + folderText(destination);
  if (!pendingTags_.empty()) {
    line += ", tagged ";
    for (std::size_t i = 0; i < pendingTags_.size(); ++i) line += (i ? ", " : "") + pendingTags_[i];
  }
  ports_.log.write(line);

  // Must be taken before `add`: it is what tells new entries from those an earlier drop made for
  // the same path.
  const std::set<Uuid> before = entryIDs(ports_.engine.job.get());
  ports_.engine.add(drop.urls, [ref = self_.ref(), drop, before](std::int64_t) {
    if (auto* drops = ref.get()) {
      // The next question comes only once the engine has taken this drop.
      drops->added(drop, before);
      drops->nextDrop();
    }
  });
}

// The entries the engine made for this drop's own paths: those its tags and
// share link will cover, if it is still the last drop confirmed.
void DropQueue::added(const PendingDrop& drop, const std::set<Uuid>& entriesBefore) {
  // Another drop was confirmed before this one's files were added, and the wish now belongs to
  // that one.
  if (wishDrop_ != drop.id) return;
  // Both sides must have the same form: a dropped "/media/CARD/" would not match the entry
  // "/media/CARD".
  std::set<fs::path> paths;
  for (const auto& url : drop.urls) paths.insert(asEntryPath(url));
  std::set<Uuid> entries;
  if (const auto& job = ports_.engine.job.get()) {
    // With entry A there before and A, B and C there now, B is kept if its path was dropped here,
    // and C is passed over if its path was not.
    for (const auto& entry : job->entries)
      if (!entriesBefore.count(entry.id) && paths.count(fs::path(entry.localPath)))
        entries.insert(entry.id);
  }
  // Set even when nothing matched; the wish then finds no landed files at the next job end and is
  // dropped.
  wishEntries_ = std::move(entries);
}

// The first path stands for the whole volume. Without a UUID there is nothing to key the answer
// by, so nothing is stored.
void DropQueue::rememberVolume(const PendingDrop& drop, VolumeRules::Answer answer) {
  if (drop.urls.empty()) return;
  const auto uuid =
      ports_.volumeUUIDOf ? ports_.volumeUUIDOf(drop.urls.front()) : volumeUUID(drop.urls.front());
  if (!uuid) return;
  ports_.changeSettings([&](AppSettings& s) {
    if (!s.rememberedVolumes) s.rememberedVolumes.emplace();
    (*s.rememberedVolumes)[*uuid] = answer;
  });
  if (answer == VolumeRules::Answer::never) ports_.log.write("This disk will not be offered again");
}

void DropQueue::nextDrop() {
  // While the engine was adding files, a newly offered drop may have taken the screen; the queue
  // then waits until that one is answered.
  if (ports_.pending.get() || queue_.empty()) return;
  PendingDrop next = std::move(queue_.front());
  queue_.erase(queue_.begin());
  present(next);
}

void DropQueue::cancelDrop(const std::optional<Uuid>& id, bool dontOfferThisDiskAgain) {
  if (!ports_.pending.get()) return;
  // No id cancels whatever is pending; an id for another drop is ignored, so a late answer cannot
  // dismiss the wrong question.
  if (id && *id != ports_.pending.get()->id) return;
  const PendingDrop drop = *ports_.pending.get();
  ports_.pending.set(std::nullopt);
  if (dontOfferThisDiskAgain) rememberVolume(drop, VolumeRules::Answer::never);
  ports_.log.write("Left " + items(drop.urls.size()) +
                   (drop.urls.size() == 1 ? " where it was " : " where they were ") +
                   drop.source.describe());
  nextDrop();
}

void DropQueue::chooseFiles() {
  if (!ports_.fileChooser) return;
  ports_.fileChooser->choose(
      FileChoice{.prompt = "Add", .message = "Choose the files or folders to put in the trov."},
      [ref = self_.ref()](std::vector<fs::path> chosen) {
        auto* drops = ref.get();
        // Choosing nothing makes no drop.
        if (!drops || chosen.empty()) return;
        drops->offerDrop(chosen, DropSource::menu(), std::nullopt);
      });
}

// `done` gets either the folders with a null error, or an empty list with the error. It is not
// called if this object has gone in the meantime.
void DropQueue::fetchFolders(const std::string& path, Folders done) {
  ports_.workers.start([api = ports_.api, ref = self_.ref(), &queue = ports_.queue, path,
                        done = std::move(done)](std::stop_token stop) {
    std::vector<TrovFolder> folders;
    std::exception_ptr error;
    try {
      folders = api->folders(path, stop);
    } catch (...) {
      error = std::current_exception();
    }
    queue.post([ref, folders = std::move(folders), error, done] {
      if (ref.get() && done) done(folders, error);
    });
  });
}

void DropQueue::createFolder(const std::string& path, Made done) {
  ports_.workers.start([api = ports_.api, ref = self_.ref(), &queue = ports_.queue, path,
                        done = std::move(done)](std::stop_token stop) {
    std::optional<std::string> made;
    std::exception_ptr error;
    try {
      made = api->createFolder(path, stop);
    } catch (...) {
      error = std::current_exception();
    }
    queue.post([ref, made, error, done] {
      auto* drops = ref.get();
      if (!drops) return;
      // Logs the path the service returned, not the one asked for.
      if (made) drops->ports_.log.write("Made the folder " + *made + " in the trov");
      if (done) done(made, error);
    });
  });
}

void DropQueue::loadTags(Done done) {
  // An empty optional means not known yet. A known empty tag list, or a known "no" for share
  // links, is not asked for again.
  const bool needTags = !ports_.availableTags.get();
  const bool needShares = !ports_.sharesSupported.get();
  if (!ports_.isConnected() || (!needTags && !needShares)) {
    if (done) done();
    return;
  }
  ports_.workers.start([api = ports_.api, ref = self_.ref(), &queue = ports_.queue, needTags,
                        needShares, done = std::move(done)](std::stop_token stop) {
    // A refusal goes to the sign-out check, and nothing more is asked.
    const auto refusedOrNone = [&](const std::exception_ptr& error) {
      // Gives true when the token was refused, and the worker must then stop: `done` has been
      // handed to the sign-out check and must not run from here as well.
      auto refused = refusedIn(error);
      if (!refused) return false;
      queue.post([ref, token = *refused, done] {
        if (auto* drops = ref.get()) drops->ports_.confirmSignOut(token, "the tags check", done);
      });
      return true;
    };
    if (needTags) {
      std::vector<std::string> tags;
      try {
        tags = api->tags(stop);
      } catch (...) {
        const auto error = std::current_exception();
        // Cancelling ends the work without calling `done`. Any other failure falls through and
        // publishes an empty list, so the tags count as known from then on.
        if (isCancelled(error) || refusedOrNone(error)) return;
      }
      queue.post([ref, tags = std::move(tags)] {
        if (auto* drops = ref.get()) drops->ports_.availableTags.set(tags);
      });
    }
    // Three states: empty when not asked, which leaves the published value alone below; false when
    // the question failed; otherwise the service's answer.
    std::optional<bool> supported;
    if (needShares) {
      supported = false;
      try {
        supported = api->sharesSupported(stop);
      } catch (...) {
        const auto error = std::current_exception();
        if (isCancelled(error) || refusedOrNone(error)) return;
      }
    }
    queue.post([ref, supported, done] {
      if (auto* drops = ref.get()) {
        if (supported) drops->ports_.sharesSupported.set(supported);
        const auto& tags = drops->ports_.availableTags.get();
        drops->ports_.log.write(
            std::string("This trov offers tags: ") + (tags && !tags->empty() ? "yes" : "no") +
            ", share links: " + (drops->ports_.sharesSupported.get() == true ? "yes" : "no"));
      }
      // Runs even when this object has gone, unlike the callbacks of fetchFolders and
      // createFolder.
      if (done) done();
    });
  });
}

DropQueue::DropQueue(Ports ports) : ports_(std::move(ports)) {}

// Both steps read `wishEntries_` and neither clears it; each clears only its own part of the wish,
// so a later job end does not repeat it.
void DropQueue::jobFinished() {
  applyPendingTags();
  makePendingShare();
}

void DropQueue::applyPendingTags() {
  if (pendingTags_.empty()) return;
  // The drop's files are still being added, so none of them has landed:
  // the tags wait for the job's next end.
  if (!wishEntries_) return;
  // Taken out before anything is sent, so the tags get one attempt: with no job, no landed file or
  // a failed request they are not tried again.
  const std::vector<std::string> tags = std::exchange(pendingTags_, {});
  const auto& job = ports_.engine.job.get();
  if (!job) return;
  const auto paths = landedPaths(*job, *wishEntries_);
  if (paths.empty()) return;
  ports_.workers.start([api = ports_.api, ref = self_.ref(), &queue = ports_.queue, tags,
                        paths](std::stop_token stop) {
    std::string line;
    try {
      const std::int64_t applied = api->tagFiles(paths, tags, stop);
      line = "Tagged " + files(paths.size()) + " with " + joined(tags) + " (" +
             std::to_string(applied) + " applied)";
    } catch (...) {
      line = "Could not put the tags on: " + errorSentence(std::current_exception());
    }
    queue.post([ref, line] {
      if (auto* drops = ref.get()) drops->ports_.log.write(line);
    });
  });
}

void DropQueue::makePendingShare() {
  if (!pendingShare_) return;
  const auto& job = ports_.engine.job.get();
  // Without a job, or before the drop's files are in it, the wish waits for
  // the next job end.
  if (!job || !wishEntries_) return;
  // Cleared before the request, so one wish makes at most one link. If none of the drop's files
  // landed, it ends here without a message.
  pendingShare_ = false;
  const auto paths = landedPaths(*job, *wishEntries_);
  if (paths.empty()) return;
  // The clipboard is captured apart from this object because the link is copied even when the
  // queue has gone, so it must outlive the posted work.
  ports_.workers.start([api = ports_.api, ref = self_.ref(), &queue = ports_.queue,
                        &clipboard = ports_.clipboard, paths](std::stop_token stop) {
    std::optional<TrovShare> share;
    std::exception_ptr error;
    try {
      share = api->createShare(paths, stop);
    } catch (...) {
      error = std::current_exception();
    }
    queue.post([ref, &clipboard, share, error, count = paths.size()] {
      auto* drops = ref.get();
      if (share) {
        clipboard.setText(share->url);  // the link is the person's even when the queue has gone
        if (!drops) return;
        // A link that was made settles the question, so loadTags need not ask the service about
        // it.
        drops->ports_.sharesSupported.set(true);
        drops->ports_.noteActivity(
            "Copied a link to " + files(count) + ", " +
                (share->expires ? "runs out " + *share->expires : std::string("no expiry given")),
            "link");
        drops->ports_.log.write("Share link for " + files(count) + " copied to the clipboard");
        drops->ports_.notify("Share link copied", share->describe(), "share-", {}, true);
        return;
      }
      if (!drops) return;
      const std::string why = errorSentence(error);
      drops->ports_.sharesSupported.set(false);
      drops->ports_.log.write("Could not make a share link: " + why);
      drops->ports_.notify("The files landed, but there is no link", why, "share-", {}, true);
    });
  });
}

void DropQueue::offerDisk(const std::filesystem::path& url, const std::string& name) {
  const auto capacity =
      ports_.volumeCapacityOf ? ports_.volumeCapacityOf(url) : Volumes::capacity(url);
  // A 64 GB disk with 40 GB available has 24 GB on it. An unknown capacity counts as 0, and the
  // text then leaves the size out.
  const std::int64_t used = capacity ? capacity->total - capacity->available : 0;
  const std::string body =
      used >= 1 ? Format::bytes(used) + " on it. Put it in the trov?" : "Put it in the trov?";
  // No drop is made here. The path and name travel with the notification, so whatever handles the
  // person's answer can tell which disk was meant.
  ports_.notify(name + " is plugged in", body, "disk-",
                {{"volumePath", url.string()}, {"volumeName", name}}, false);
}

std::optional<std::string> DropQueue::volumeUUID(const std::filesystem::path& url) {
  return Volumes::system().volumeUUID(url);
}

}  // namespace trov
