/*
 * Takes dropped or chosen paths from an offer to an answer, and hands the accepted ones to the
 * engine. One drop is pending at a time while others wait in a queue; an answer clears the pending
 * drop, and the next is presented after a cancel, or once the engine calls back for the confirmed
 * paths. Counting and folder requests run on workers and post their results to the queue, where
 * they check that the model still exists.
 */
#include <system_error>

#include "TrovApp/App/AppModel.hpp"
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
  // Normalising "/a/b/../c/" gives "/a/c/", which has no filename, so its parent "/a/c" is the
  // path wanted. The root has no filename either, but must stay as it is.
  fs::path p = url.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

std::set<Uuid> entryIDs(const std::optional<TransferJob>& job) {
  std::set<Uuid> ids;
  if (job)
    for (const auto& entry : job->entries) ids.insert(entry.id);
  return ids;
}

}  // namespace

void AppModel::offerDrop(const std::vector<fs::path>& urls, const DropSource& source,
                         const std::optional<std::string>& suggestedTitle, bool settling,
                         bool wantsShare) {
  std::vector<fs::path> kept;
  for (const auto& url : urls) {
    std::error_code ec;
    // With the error code, a check that fails counts as not existing instead of throwing, so that
    // path is left out and the others are still offered.
    if (fs::exists(url, ec)) kept.push_back(url);
  }
  if (kept.empty()) return;
  PendingDrop drop(Uuid::random(), std::move(kept), source, suggestedTitle, settling, wantsShare);
  log_->write("Asked where to put " + items(drop.urls.size()) + " " + source.describe());
  if (!pendingDrop.get())
    present(drop);
  else
    dropQueue_.push_back(std::move(drop));
}

void AppModel::present(const PendingDrop& drop) {
  pendingDrop.set(drop);
  // Brings the application forward too; a drive's drop asks for no more
  // attention than that here.
  env_.windows.openSettings();
  count(drop);
  env_.queue.post([ref = ref()] {
    if (auto* model = ref.get()) model->loadTags();
  });
}

void AppModel::count(const PendingDrop& drop) {
  workers_.start(
      [ref = ref(), &queue = env_.queue, id = drop.id, urls = drop.urls](std::stop_token stop) {
        std::int64_t files = 0;
        std::int64_t bytes = 0;
        for (const auto& url : urls) {
          if (stop.stop_requested()) return;
          try {
            const auto found = FolderWalker::walk(url);
            // Added only after the walk has returned, so a path whose walk throws adds nothing to
            // either figure.
            files += static_cast<std::int64_t>(found.files.size());
            bytes += found.totalBytes();
          } catch (const std::exception&) {
            // Left out of the counts; the drop stays offered.
          }
        }
        queue.post([ref, id, files, bytes] {
          auto* model = ref.get();
          // The drop may have been answered while the walk ran, and another may be pending now.
          // Comparing ids keeps these figures from landing on the wrong drop.
          if (!model || !model->pendingDrop.get() || model->pendingDrop.get()->id != id) return;
          model->pendingDrop.modify([&](std::optional<PendingDrop>& d) {
            d->fileCount = files;
            d->totalBytes = bytes;
            // Cleared even when the walks threw and the counts are 0, so a failure does not leave
            // the drop settling.
            d->settling = false;
          });
        });
      });
}

void AppModel::confirmDrop(const Uuid& id, const std::string& destination, const std::string& title,
                           const std::vector<std::string>& tags, bool alwaysStartHere,
                           bool makeShareLink) {
  if (!pendingDrop.get()) return;
  if (pendingDrop.get()->id != id) {
    log_->write("Refused an answer for a drop that is not the one on screen");
    return;
  }
  // Copied before the pending value is cleared, because the steps below and the engine's callback
  // still need the drop's paths, source and id.
  const PendingDrop drop = *pendingDrop.get();
  pendingDrop.set(std::nullopt);

  if (alwaysStartHere) {
    changeSettings([&](AppSettings& s) { s.defaultDestination = destination; });
    log_->write("This computer will start at " + folderText(destination) + " next time");
  }
  // Storing "ask" also replaces a "never" kept earlier for the same volume.
  if (drop.source.isVolume()) rememberVolume(drop, VolumeRules::Answer::ask);

  engine_->ensureJob("", "", settings().clientName);
  engine_->setDestination(destination);
  if (!title.empty()) engine_->setTitle(title);

  // The wishes are held with the drop's id until the engine calls back, and wishEntries_ stays
  // unset until then. A later confirm overwrites them all, so they belong to the last drop
  // confirmed.
  pendingTags_.clear();
  for (const auto& tag : tags)
    if (!isBlankTag(tag)) pendingTags_.push_back(tag);
  pendingShare_ = makeShareLink;
  wishDrop_ = drop.id;
  wishEntries_.reset();

  std::string line = "Putting " + items(drop.urls.size()) + " in " + folderText(destination);
  if (!pendingTags_.empty()) {
    line += ", tagged ";
    for (std::size_t i = 0; i < pendingTags_.size(); ++i) line += (i ? ", " : "") + pendingTags_[i];
  }
  log_->write(line);

  // Must be taken before the add: dropAdded treats an id missing from this set as a new entry.
  // With no job yet the set is empty, and every entry counts as new.
  const std::set<Uuid> before = entryIDs(engine_->job.get());
  engine_->add(drop.urls, [ref = ref(), drop, before](std::int64_t) {
    if (auto* model = ref.get()) {
      model->dropAdded(drop, before);
      model->nextDrop();
    }
  });
}

// The entries the engine made for this drop's own paths: those its tags and
// share link will cover, if it is still the last drop confirmed.
void AppModel::dropAdded(const PendingDrop& drop, const std::set<Uuid>& entriesBefore) {
  // Another drop may have been confirmed while the engine was adding this one. The wishes are then
  // that drop's, and must not be tied to these entries.
  if (wishDrop_ != drop.id) return;
  std::set<fs::path> paths;
  for (const auto& url : drop.urls) paths.insert(asEntryPath(url));
  std::set<Uuid> entries;
  if (const auto& job = engine_->job.get()) {
    // Both tests are needed: the id leaves out an older entry for the same path, and the path
    // leaves out new entries that came from elsewhere.
    for (const auto& entry : job->entries)
      if (!entriesBefore.count(entry.id) && paths.count(fs::path(entry.localPath)))
        entries.insert(entry.id);
  }
  // Stored even when nothing matched; an empty set says that the add has finished, unlike the
  // unset value left by confirmDrop.
  wishEntries_ = std::move(entries);
}

void AppModel::rememberVolume(const PendingDrop& drop, VolumeRules::Answer answer) {
  if (drop.urls.empty()) return;
  // The first path stands for the whole drop when finding its volume. Without a UUID there is no
  // key to keep the answer under, so nothing is stored.
  const auto uuid =
      env_.volumeUUIDOf ? env_.volumeUUIDOf(drop.urls.front()) : volumeUUID(drop.urls.front());
  if (!uuid) return;
  changeSettings([&](AppSettings& s) {
    if (!s.rememberedVolumes) s.rememberedVolumes.emplace();
    (*s.rememberedVolumes)[*uuid] = answer;
  });
  if (answer == VolumeRules::Answer::never) log_->write("This disk will not be offered again");
}

void AppModel::nextDrop() {
  // A drop offered between a confirm and the engine's callback is presented at once, so one may be
  // pending already; the queue then waits for its answer.
  if (pendingDrop.get() || dropQueue_.empty()) return;
  PendingDrop next = std::move(dropQueue_.front());
  dropQueue_.erase(dropQueue_.begin());
  present(next);
}

void AppModel::cancelDrop(const std::optional<Uuid>& id, bool dontOfferThisDiskAgain) {
  if (!pendingDrop.get()) return;
  // Without an id, whatever is pending is cancelled. An id that does not match is a late answer
  // and leaves the drop on screen alone.
  if (id && *id != pendingDrop.get()->id) return;
  const PendingDrop drop = *pendingDrop.get();
  pendingDrop.set(std::nullopt);
  if (dontOfferThisDiskAgain) rememberVolume(drop, VolumeRules::Answer::never);
  log_->write("Left " + items(drop.urls.size()) + " where they were " + drop.source.describe());
  nextDrop();
}

void AppModel::chooseFiles() {
  if (!env_.fileChooser) return;
  env_.fileChooser->choose(
      FileChoice{.prompt = "Add", .message = "Choose the files or folders to put in the trov."},
      [ref = ref()](std::vector<fs::path> chosen) {
        auto* model = ref.get();
        if (!model || chosen.empty()) return;
        model->offerDrop(chosen, DropSource::menu(), std::nullopt, false, false);
      });
}

void AppModel::fetchFolders(
    const std::string& path,
    std::function<void(std::vector<TrovFolder> folders, std::exception_ptr error)> done) {
  workers_.start([api = api_, ref = ref(), &queue = env_.queue, path,
                  done = std::move(done)](std::stop_token stop) {
    std::vector<TrovFolder> folders;
    std::exception_ptr error;
    try {
      folders = api->folders(path, stop);
    } catch (...) {
      // The exception is carried over to the queue, so done runs there with either the folders or
      // the error. It is not called once the model is gone.
      error = std::current_exception();
    }
    queue.post([ref, folders = std::move(folders), error, done] {
      if (ref.get() && done) done(folders, error);
    });
  });
}

void AppModel::createFolder(
    const std::string& path,
    std::function<void(std::optional<std::string> path, std::exception_ptr error)> done) {
  workers_.start([api = api_, ref = ref(), &queue = env_.queue, path,
                  done = std::move(done)](std::stop_token stop) {
    std::optional<std::string> made;
    std::exception_ptr error;
    try {
      made = api->createFolder(path, stop);
    } catch (...) {
      // A failure leaves the path unset and travels to done as the error; the log line is written
      // only when a path came back.
      error = std::current_exception();
    }
    queue.post([ref, made, error, done] {
      auto* model = ref.get();
      if (!model) return;
      if (made) model->log().write("Made the folder " + *made + " in the trov");
      if (done) done(made, error);
    });
  });
}

}  // namespace trov
