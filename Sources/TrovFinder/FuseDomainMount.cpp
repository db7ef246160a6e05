#define FUSE_USE_VERSION 312
#include "FuseDomainMount.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "NewNames.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/Files.hpp"
#include "Platform/TimingMarks.hpp"
#include "Platform/Uuid.hpp"
#include "ProviderCalls.hpp"
#include "RunningDigest.hpp"
#include "TrovCore/Model/Rescue.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovProvider/EntryNames.hpp"
#include "TrovProvider/Names.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"
#include "TrovProvider/TrovProviderItem.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace fs = std::filesystem;

namespace trov {
namespace {

using Id = FileProviderItemIdentifier;
using Code = ProviderError::Code;
using Steady = std::chrono::steady_clock;
constexpr NodeTable::Ino kRoot = NodeTable::root;

// Names a file of the domain's folders after an identifier, whatever it holds.
std::string fileNameOf(const std::string& identifier) {
  std::string out;
  for (const unsigned char c : identifier) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

void moveFile(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from, error);
}

// Whether an error says the service could not be reached (rather than
// refusing what was asked): such failures end when it answers again. A
// folder the trov does not hold just now (an upload into a folder being
// removed) is the trov's answer, not a sign that it is out of reach.
bool unreachable(const ProviderError& error) {
  if (error.localizedDescription() == TrovFinderExtension::folderNotThere) return false;
  return error.is(Code::serverUnreachable) || error.is(Code::cannotSynchronize) ||
         error.is(Code::notAuthenticated);
}

// Whether a failed request may yet have been carried out by the trov: it
// was sent and its answer never came (or the call was cut).
bool mayHaveGone(const ProviderError& error) {
  if (error.isCancelled()) return true;
  const auto said = error.localizedDescription();
  return error.is(Code::serverUnreachable) &&
         (said == kConnectionDropped || said == kConnectionTimedOut);
}

// How long the trov counts as full after it last refused a file for its
// quota, unless something lands or is binned first: the files that wait
// try again at least this often, and when none waits a new file finds out.
constexpr std::chrono::minutes kFullFor{2};

// Empty files made ahead for new files: a burst of creates (a copy of a
// tree) takes them while they are made again in runs.
constexpr std::size_t kReadyFiles = 64;

std::string describe(const std::optional<ProviderError>& error) {
  return error ? error->what() : std::string("no answer");
}

// The SHA-256 the trov gives a file's bytes; empty when it does not say.
std::string digestOf(const FileProviderItem& item) {
  const auto* trov = dynamic_cast<const TrovProviderItem*>(&item);
  return trov ? trov->trov().sha256 : std::string();
}

// Whether `item` is a file under one of the numbered names the trov tries
// for `name` when it is taken: where an upload of that name may have landed.
bool numberedFor(const FileProviderItem& item, const std::string& name) {
  return !item.isFolder() && Names::triedFor(item.filename(), name);
}

// A node's name in the trov's paths when it shows at `entry`: its item's
// name when the entry shows that name, else the entry.
std::string nameInTrov(const NodeTable::Node& node, const std::string& entry) {
  std::optional<std::string> itemName;
  if (node.item)
    itemName = node.item->filename();
  else if (!node.earlierName.empty())
    itemName = node.earlierName;
  return trovName(entry, itemName);
}

// The bytes the longest path below `folder` that the table knows adds to
// the folder's own path.
template <class Lookup>
std::size_t deepestBelow(const Lookup& node, const NodeTable::Node& folder) {
  std::size_t deepest = 0;
  std::vector<std::pair<const NodeTable::Node*, std::size_t>> todo{{&folder, 0}};
  while (!todo.empty()) {
    const auto [at, below] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, below);
    for (const auto& [entry, ino] : at->children)
      if (const NodeTable::Node* child = node(ino))
        todo.emplace_back(child, below + 1 + nameInTrov(*child, entry).size());
  }
  return deepest;
}

}  // namespace

// ---- life ----------------------------------------------------------------------

FuseDomainMount::FuseDomainMount(RegisteredDomain domain, MakeExtension make, Options options)
    : domain_(std::move(domain)),
      make_(std::move(make)),
      options_(std::move(options)),
      shownName_(domain_.displayName),
      table_(
          domain_.unsentFolder, [this](const std::string& line) { logLine(line); },
          options_.newFileHold, NodeTable::kLongWait, DomainRegistry::spareFolder(domain_)),
      readyFiles_(DomainRegistry::readyFolder(domain_), domain_.unsentFolder, kReadyFiles),
      downloads_("a download", options_.downloads,
                 [this](const std::string& line) { logLine(line); }),
      sends_("a send", options_.sends, [this](const std::string& line) { logLine(line); }) {
  createFolder(domain_.materialisedFolder, 0700);
  createFolder(domain_.unsentFolder, 0700);
  // What was held before this start has no known version: read it again.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(domain_.materialisedFolder, error))
    fs::remove(entry.path(), error);
}

FuseDomainMount::~FuseDomainMount() {
  timingMark("host: ending the mount");
  const auto told = std::chrono::steady_clock::now();
  unmount();
  downloads_.shutDown();
  timingMark("host: unmounted");
  // What is under way or ready goes out for a moment before the host ends,
  // counted from the stop, so that a slow unmount (a program still busy in
  // the mount) is not followed by the whole grace as well; what still
  // waits then (on the trov, on another change, on a failure's pause)
  // stays noted, and the next start carries it out. An upload cut here may
  // still land: its note says so.
  if (!table_.waitUntilIdle(false, told + options_.sendGrace))
    logLine("stopping with changes still to send; the next start sends them");
  table_.stopStarting();
  ending_.request_stop();
  timingMark("host: sending given up");
  if (sender_.joinable()) {
    sender_.request_stop();
    table_.wake();
    sender_.join();
  }
  sends_.shutDown();
  timingMark("host: sends ended");
  std::shared_ptr<FileProviderReplicatedExtension> extension;
  {
    std::lock_guard lock(mutex_);
    extension = std::move(extension_);
  }
  // Its tasks are stopped and joined as it goes: each ends its request.
  if (extension) extension->invalidate();
  timingMark("host: mount ended");
}

void FuseDomainMount::logLine(const std::string& line) const {
  if (!options_.log) return;
  std::string name;
  {
    std::lock_guard lock(nameMutex_);
    name = shownName_;
  }
  options_.log(name + ": " + line);
}

std::shared_ptr<FileProviderReplicatedExtension> FuseDomainMount::extension() {
  std::lock_guard lock(mutex_);
  if (!extension_) {
    extension_ = make_(domain_);
    std::error_code error;
    for (const auto& file : options_.watched)
      watchedTimes_[file] = fs::last_write_time(file, error);
  }
  return extension_;
}

void FuseDomainMount::refreshExtensionIfChanged() {
  std::shared_ptr<FileProviderReplicatedExtension> old;
  {
    std::lock_guard lock(mutex_);
    if (!extension_) return;
    bool changed = false;
    for (const auto& file : options_.watched) {
      std::error_code error;
      const auto now = fs::last_write_time(file, error);
      const auto was = watchedTimes_.find(file);
      const auto seen = error ? fs::file_time_type::min() : now;
      if (was == watchedTimes_.end() || was->second != seen) changed = true;
      watchedTimes_[file] = seen;
    }
    if (!changed) return;
    old = std::move(extension_);
  }
  logLine("the connection changed; starting again with the new one");
  old->invalidate();
  // A new connection may reach the trov where the old one failed.
  table_.retryNow();
}

void FuseDomainMount::update(const RegisteredDomain& domain) {
  std::lock_guard lock(mutex_);
  domain_.isDisconnected = domain.isDisconnected;
  domain_.disconnectedReason = domain.disconnectedReason;
  domain_.displayName = domain.displayName;
  domain_.userEnabled = domain.userEnabled;
  std::lock_guard name(nameMutex_);
  shownName_ = domain.displayName;
}

bool FuseDomainMount::readOnly() const {
  std::lock_guard lock(mutex_);
  return domain_.isDisconnected;
}

void FuseDomainMount::signal() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  changed_.notify_all();
}

void FuseDomainMount::signalWith(std::vector<std::string>& ids, const std::string& id) {
  std::lock_guard lock(mutex_);
  ids.push_back(id);
  signalled_ = true;
  changed_.notify_all();
}

void FuseDomainMount::errorResolved() {
  table_.retryNow();
}

void FuseDomainMount::waitForUploads() {
  table_.waitUntilIdle(true);
}

// Every answer of the trov passes here: after calls that could not reach
// it, the first one that does sends again at once what failed meanwhile.
void FuseDomainMount::answered(const std::optional<ProviderError>& error) {
  // A call cut by the host's stop says nothing of the trov.
  if (callsEnding_.stop_requested() || (error && error->isCancelled())) return;
  if (error && unreachable(*error)) {
    failing_ = true;
    return;
  }
  if (failing_.exchange(false)) {
    logLine("the trov answers again; sending what waited");
    table_.retryNow();
  }
}

FuseDomainMount::SpaceAnswer FuseDomainMount::space() const {
  const auto refused = fullSince_.load();
  return {refused != 0 && Steady::now().time_since_epoch().count() - refused <
                              std::chrono::duration_cast<Steady::duration>(kFullFor).count()};
}

// Something landed, or was binned: the trov has room again, and what waited
// for room goes at once.
void FuseDomainMount::roomMade() {
  if (fullSince_.exchange(0) != 0) table_.retryNow();
}

bool FuseDomainMount::refusesGrowth(std::uint64_t end, std::uint64_t size,
                                    std::uint64_t room) const {
  return end > std::max(size, room) && space().known;
}

std::uint64_t FuseDomainMount::roomOf(Ino ino) {
  return table_.locked(ino, [](const NodeTable::Node* node) -> std::uint64_t {
    if (!node) return 0;
    std::error_code error;
    if (const auto& local = node->writing ? node->writing : node->closed) {
      const auto size = fs::file_size(*local, error);
      return error ? 0 : size;
    }
    return node->item ? static_cast<std::uint64_t>(node->item->documentSize().value_or(0)) : 0;
  });
}

// ---- listings ------------------------------------------------------------------

int FuseDomainMount::ensureListed(Ino folder) {
  bool wanted = false;
  std::string id;
  std::uint64_t asOf = 0;
  if (const int error = table_.listingWanted(folder, wanted, id, asOf)) return error;
  if (!wanted) return 0;
  if (folder == kRoot) timingMark("host: listing the top");
  const auto ext = extension();
  auto listing = ProviderCalls::list(*ext, Id(id), callsEnding_.get_token());
  if (folder == kRoot) timingMark("host: the top's listing came");
  answered(listing.error);
  if (listing.error) {
    // Binned since it was shown (a page sent ahead may be older than the
    // feed's word): it goes from the mount, as a file found gone does.
    if (folder != kRoot && listing.error->is(Code::noSuchItem)) signalWith(goneFromTrov_, id);
    if (folder == kRoot && options_.rootFailed &&
        (listing.error->is(Code::notAuthenticated) || listing.error->is(Code::serverUnreachable)))
      options_.rootFailed(domain_.identifier, listing.error->code());
    return providerErrno(*listing.error);
  }
  std::vector<NamedChild> named;
  std::map<std::string, FileProviderItemPtr> byIdentifier;
  for (const auto& item : listing.items) {
    named.push_back({item->itemIdentifier().rawValue(), item->filename()});
    byIdentifier[item->itemIdentifier().rawValue()] = item;
  }
  table_.applyListing(folder, byIdentifier, entries(std::move(named)), asOf);
  return 0;
}

// ---- contents ----------------------------------------------------------------------

FuseDomainMount::Reading FuseDomainMount::reading(Ino ino, bool& mine,
                                                  std::optional<FileProviderItemVersion>& version) {
  mine = false;
  Reading answer;
  const bool known = table_.locked(ino, [&](const NodeTable::Node* node) {
    if (!node) return false;
    answer.id = node->id;
    if (node->item) version = node->item->itemVersion();
    return true;
  });
  if (!known || answer.id.empty()) {
    answer.error = ENOENT;
    return answer;
  }
  const std::string wanted = version ? version->contentVersion : "";
  std::lock_guard lock(mutex_);
  const auto held = held_.find(answer.id);
  std::error_code error;
  if (held != held_.end() && held->second.first == wanted &&
      fs::exists(held->second.second, error)) {
    answer.held = held->second.second;
    return answer;
  }
  if (domain_.isDisconnected) {
    answer.error = EIO;
    return answer;
  }
  auto& arriving = arriving_[answer.id];
  // A fetch of an older version goes on for its own readers.
  if (!arriving.second || arriving.first != wanted) {
    arriving = {wanted, std::make_shared<ArrivingContents>()};
    mine = true;
  }
  answer.arriving = arriving.second;
  answer.joined = !mine;
  return answer;
}

FuseDomainMount::Reading FuseDomainMount::startReading(Ino ino) {
  bool mine;
  std::optional<FileProviderItemVersion> version;
  auto answer = reading(ino, mine, version);
  if (mine && !downloads_.submit([this, ino, id = answer.id, version, arriving = answer.arriving] {
        fetchInto(ino, id, version, arriving);
      })) {
    {
      std::lock_guard lock(mutex_);
      const auto entry = arriving_.find(answer.id);
      if (entry != arriving_.end() && entry->second.second == answer.arriving)
        arriving_.erase(entry);
    }
    answer.arriving->failed(EIO);  // shutting down
  }
  return answer;
}

int FuseDomainMount::materialise(Ino ino, fs::path& path) {
  if (const auto local = table_.localBytes(ino)) {
    path = *local;
    return 0;
  }
  bool mine;
  std::optional<FileProviderItemVersion> version;
  const auto answer = reading(ino, mine, version);
  if (answer.error) return answer.error;
  if (answer.held) {
    path = *answer.held;
    return 0;
  }
  if (mine) fetchInto(ino, answer.id, version, answer.arriving);
  if (const int error = answer.arriving->waitEnded()) return error;
  std::lock_guard lock(mutex_);
  const auto held = held_.find(answer.id);
  if (held == held_.end()) return EIO;  // evicted at once
  path = held->second.second;
  return 0;
}

namespace {

// Tells the arriving contents what the fetch's progress says of its file.
void follow(ArrivingContents& arriving, const Progress& progress) {
  const auto file = progress.fileProgress();
  if (!file) return;
  const auto url = file->fileURL();
  if (!url) return;
  const auto total = file->totalUnitCount();
  arriving.arrived(
      *url, static_cast<std::uint64_t>(std::max<std::int64_t>(0, file->completedUnitCount())),
      total > 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
}

}  // namespace

void FuseDomainMount::fetchInto(Ino ino, const std::string& id,
                                const std::optional<FileProviderItemVersion>& version,
                                const std::shared_ptr<ArrivingContents>& arriving) {
  int error = 0;
  fs::path file;
  // Whatever happens, the fetch ends for its readers and leaves the table of fetches.
  const auto ended = [&] {
    {
      std::lock_guard lock(mutex_);
      const auto entry = arriving_.find(id);
      if (entry != arriving_.end() && entry->second.second == arriving) arriving_.erase(entry);
    }
    if (error)
      arriving->failed(error);
    else
      arriving->finished(file);
  };
  try {
    const auto ext = extension();
    auto fetched = ProviderCalls::fetch(
        *ext, Id(id), version,
        [arriving](const Progress& progress) { follow(*arriving, progress); },
        callsEnding_.get_token());
    answered(fetched.error);
    if (fetched.error || !fetched.contents) {
      error = fetched.error ? providerErrno(*fetched.error) : EIO;
      logLine("could not fetch " + id + ": " + describe(fetched.error));
      if (fetched.error && fetched.error->is(Code::noSuchItem)) {
        // Binned since it was listed (maybe by an earlier host's call that
        // landed late): it goes from the mount rather than staying shown
        // and unreadable. The changes' thread tells the kernel, as no
        // request's thread may.
        signalWith(goneFromTrov_, id);
      }
      return ended();
    }
    file = domain_.materialisedFolder / fileNameOf(id);
    {
      std::lock_guard lock(mutex_);
      // Another reader may have the old copy open: it keeps reading it.
      std::error_code ignored;
      fs::remove(file, ignored);
      moveFile(*fetched.contents, file);
      std::string gotVersion;
      if (fetched.item && fetched.item->itemVersion())
        gotVersion = fetched.item->itemVersion()->contentVersion;
      else if (version)
        gotVersion = version->contentVersion;
      held_[id] = {gotVersion, file};
    }
    if (fetched.item) table_.refreshItem(ino, fetched.item);
  } catch (const std::exception& failure) {
    error = EIO;
    logLine(std::string("could not fetch ") + id + ": " + failure.what());
  }
  ended();
}

void FuseDomainMount::handleOpened(OpenHandle* handle) {
  std::lock_guard lock(mutex_);
  openHandles_.insert(handle);
}

void FuseDomainMount::handleClosed(OpenHandle* handle) {
  std::lock_guard lock(mutex_);
  if (openHandles_.erase(handle) && openHandles_.empty()) changed_.notify_all();
}

void FuseDomainMount::heldOpened(const std::string& id) {
  std::lock_guard lock(mutex_);
  ++openHeld_[id];
}

void FuseDomainMount::heldClosed(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (--openHeld_[id] <= 0) openHeld_.erase(id);
}

bool FuseDomainMount::stagingDownloads(Ino ino, bool truncate) {
  if (truncate) return false;
  return table_.locked(ino, [](const NodeTable::Node* node) {
    return node && !node->writing && !node->closed && node->item &&
           node->item->documentSize().value_or(0) > 0;
  });
}

int FuseDomainMount::stageForWriting(Ino ino, bool truncate, fs::path& path) {
  if (readOnly()) return EIO;
  if (const int error = pathErrno(ino)) return error;
  // A closed file may be sent and removed while it is copied: start again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = table_.startWriting(ino, truncate);
    if (start.error) return start.error;
    if (start.open) {
      path = *start.open;
      keepClosedBytes(ino, path);
      if (truncate) {
        if (::truncate(path.c_str(), 0) != 0) {
          const int error = errno;
          writerClosed(ino);
          return error;
        }
        if (const auto digest = table_.writersDigest(ino)) digest->resized(0);
        table_.markDirty(ino);
      }
      return 0;
    }
    std::optional<fs::path> source = start.copyFrom;
    if (start.fromTrov) {
      fs::path fetched;
      if (const int error = materialise(ino, fetched)) return error;
      source = fetched;
    }
    // A new file takes an empty one made ahead, when one is ready.
    const std::optional<fs::path> ready = source ? std::nullopt : readyFiles_.take();
    const fs::path made = ready ? *ready : domain_.unsentFolder / Uuid::random().uuidString();
    std::error_code error;
    if (source) {
      fs::copy_file(*source, made, error);
      if (error) {
        fs::remove(made, error);
        continue;
      }
    } else if (!ready) {
      // Made empty rather than cut to nothing: ext4 flushes a file cut to
      // nothing at its close (its guard for programs that rewrite a file in
      // place), which would write all of a large file to disk as its writer
      // closes it, and hold up the note and the send behind that.
      const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return errno;
      ::close(fd);
    }
    const auto opened = table_.opened(ino, made, truncate, !source);
    if (!opened) return ENOENT;
    path = *opened;
    if (path != made) keepClosedBytes(ino, path);  // joined one another writer made meanwhile
    return 0;
  }
  return EIO;
}

void FuseDomainMount::keepClosedBytes(Ino ino, const fs::path& open) {
  const auto stands = table_.writersNote(ino);
  if (!stands || !*stands) return;
  const fs::path kept = domain_.unsentFolder / Uuid::random().uuidString();
  std::error_code error;
  fs::copy_file(open, kept, error);
  if (error) {
    logLine("could not keep the bytes of the last close of " + open.filename().string() + ": " +
            error.message());
    fs::remove(kept, error);
    return;
  }
  table_.keepClosed(ino, open, kept);
}

void FuseDomainMount::writerClosed(Ino ino) {
  table_.hashBeforeClose(ino);
  table_.closeWriter(ino);
}

void FuseDomainMount::writerFlushed(Ino ino) {
  table_.noteWritten(ino);
}

// ---- changes the kernel asks for that the trov answers at once ---------------------

// The trov counts a path's bytes from its own top, which may lie above the
// domain's, and refuses one that passes its limit. Only what the table
// knows below a folder that moves is measured: a folder the trov holds and
// nobody has listed here may hold deeper paths.
int FuseDomainMount::pathErrno(Ino parent, const std::string& entry, Ino moving) {
  const auto* trov = dynamic_cast<const TrovFinderExtension*>(extension().get());
  const std::string top = trov ? trov->topPath() : std::string();
  const std::size_t bytes = table_.lockedTree([&](const auto& node) -> std::size_t {
    const NodeTable::Node* named = moving ? node(moving) : nullptr;
    std::size_t sum = (named ? nameInTrov(*named, entry) : entry).size();
    if (named && named->folder) sum += deepestBelow(node, *named);
    for (Ino at = parent; at != kRoot;) {
      const NodeTable::Node* folder = node(at);
      if (!folder || folder->parent == 0) return 0;  // removed: the table refuses it
      sum += nameInTrov(*folder, folder->entry).size() + 1;
      at = folder->parent;
    }
    return top.empty() ? sum : sum + top.size() + 1;
  });
  if (bytes <= kTrovPathMax) return 0;
  logLine("refused " + entry + ": its path in the trov would be " + std::to_string(bytes) +
          " bytes long, and the trov takes at most " + std::to_string(kTrovPathMax));
  return ENAMETOOLONG;
}

int FuseDomainMount::pathErrno(Ino ino) {
  const auto [parent, entry] = table_.locked(ino, [](const NodeTable::Node* node) {
    return node ? std::pair(node->parent, node->entry) : std::pair(Ino{0}, std::string());
  });
  return parent ? pathErrno(parent, entry, ino) : 0;
}

int FuseDomainMount::makeFolder(Ino parent, const std::string& entry, Ino& made) {
  if (const int error = ensureListed(parent)) return error;
  if (table_.child(parent, entry)) return EEXIST;
  if (readOnly()) return EIO;
  if (const auto revived = table_.revive(parent, entry)) {
    made = *revived;
    return 0;
  }
  const auto ext = extension();
  // The trov makes a folder only where it holds none: while it still holds
  // one there that was moved or removed here, it would answer with that.
  // And it makes the folders of the path it is given: while one above is
  // being moved, it would make that one again where it was. Answered with
  // such a folder, whose move failed and waits to go again, the trov can
  // be reached: that move goes now, and the next attempt waits for it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) table_.retryNow();
    const auto making = table_.startFolder(parent, entry, attempt > 0);
    if (making.error) return making.error;
    const std::string parentId = table_.idOf(parent);
    BasicFileProviderItem folder;
    folder.parent = Id(parentId);
    folder.name = trovName(entry);
    folder.type = ContentType::folder();
    ProviderCalls::Changed result;
    try {
      result = ProviderCalls::create(*ext, folder, std::nullopt,
                                     FileProviderCreateItemOptions::none, callsEnding_.get_token());
    } catch (const std::exception&) {
      result.error = ProviderError::bridge(std::current_exception());
    }
    answered(result.error);
    made = table_.madeFolder(making, result.item, parent, entry);
    if (!result.item) return result.error ? providerErrno(*result.error) : EIO;
    if (made) return 0;
  }
  logLine("could not make the folder " + entry +
          " yet: the trov still holds the one this computer moved or removed from there");
  return EBUSY;
}

int FuseDomainMount::remove(Ino parent, const std::string& entry, bool folder) {
  if (const int error = ensureListed(parent)) return error;
  if (readOnly()) return EIO;
  if (folder) {
    if (const auto child = table_.child(parent, entry))
      if (const int error = ensureListed(*child)) return error;
  }
  const auto plan = table_.startRemove(parent, entry, folder);
  if (plan.error || !plan.sync) {
    if (!plan.error) table_.wake();
    return plan.error;
  }
  std::optional<ProviderError> error;
  try {
    const auto ext = extension();
    error = ProviderCalls::remove(*ext, Id(plan.id), plan.version, false, callsEnding_.get_token());
  } catch (const std::exception&) {
    error = ProviderError::bridge(std::current_exception());
  }
  answered(error);
  const bool gone = error && error->is(Code::noSuchItem);
  if (error && mayHaveGone(*error)) signalWith(unsureGone_, plan.id);
  table_.removed(plan, !error || gone);
  if (error && !gone) return providerErrno(*error);
  if (!error) roomMade();
  std::lock_guard lock(mutex_);
  held_.erase(plan.id);
  return 0;
}

// A rename the trov answers before the call returns, so a refusal reaches
// the program (mv says so and nothing changed). Over an item of the trov,
// that item goes to the bin first and the source takes its name after:
// the trov never shows a numbered name between. A refused bin leaves both
// as they were; once the target is binned, the source has its place here
// whatever the trov answers, and a rename that failed goes again later.
int FuseDomainMount::rename(Ino parent, const std::string& entry, Ino newParent,
                            const std::string& newEntry, unsigned flags) {
  if (flags & RENAME_EXCHANGE) return EINVAL;
  if (const int error = ensureListed(parent)) return error;
  if (const int error = ensureListed(newParent)) return error;
  if (readOnly()) return EIO;
  if (const auto source = table_.child(parent, entry))
    if (const int error = pathErrno(newParent, newEntry, *source)) return error;
  if (const auto target = table_.child(newParent, newEntry)) {
    const bool folder =
        table_.locked(*target, [](const NodeTable::Node* node) { return node && node->folder; });
    if (folder)
      if (const int error = ensureListed(*target)) return error;
  }
  const auto plan =
      table_.startRename(parent, entry, newParent, newEntry, flags & RENAME_NOREPLACE);
  if (plan.error || !plan.sync) {
    if (!plan.error) table_.wake();
    return plan.error;
  }
  bool targetBinned = false;
  bool binUnanswered = false;  // the target's bin was sent, its answer lost
  bool asked = false;          // the source's rename was sent
  ProviderCalls::Changed moved;
  try {
    const auto ext = extension();
    if (plan.target) {
      const auto binned = ProviderCalls::remove(*ext, Id(plan.targetId),
                                                plan.targetItem && plan.targetItem->itemVersion()
                                                    ? *plan.targetItem->itemVersion()
                                                    : FileProviderItemVersion{},
                                                false, callsEnding_.get_token());
      answered(binned);
      // The trov may have binned the target: the rename stands here, the
      // bin goes again and the source takes the name after it.
      binUnanswered = binned && mayHaveGone(*binned);
      if (binned && !binUnanswered && !binned->is(Code::noSuchItem)) {
        table_.renamed(plan, nullptr, false);
        return providerErrno(*binned);
      }
      targetBinned = true;
      if (binUnanswered) {
        moved.error = binned;
      } else {
        std::lock_guard lock(mutex_);
        held_.erase(plan.targetId);
      }
    }
    if (plan.item && !binUnanswered) {
      auto changed = BasicFileProviderItem::copyOf(*plan.item);
      auto fields = FileProviderItemFields::none;
      if (plan.item->filename() != plan.newName) {
        changed.name = plan.newName;
        fields = fields | FileProviderItemFields::filename;
      }
      if (plan.item->parentItemIdentifier().rawValue() != plan.newParentId) {
        changed.parent = Id(plan.newParentId);
        fields = fields | FileProviderItemFields::parentItemIdentifier;
      }
      moved = fields == FileProviderItemFields::none
                  ? ProviderCalls::Changed{plan.item, std::nullopt}
                  : ProviderCalls::modify(*ext, changed, fields, std::nullopt,
                                          FileProviderModifyItemOptions::none,
                                          callsEnding_.get_token());
      asked = fields != FileProviderItemFields::none;
      answered(moved.error);
    }
  } catch (const std::exception& error) {
    moved = {nullptr, ProviderError::bridge(std::current_exception())};
    logLine(std::string("a rename failed: ") + error.what());
  }
  table_.renamed(plan, moved.item, targetBinned,
                 asked && !moved.item &&
                     (!moved.error || moved.error->isCancelled() || unreachable(*moved.error)),
                 binUnanswered);
  if (moved.item || targetBinned) {
    if (!moved.item)
      logLine("could not rename " + entry + " yet: " + describe(moved.error) +
              "; trying again on its own");
    return 0;
  }
  return moved.error ? providerErrno(*moved.error) : EIO;
}

// ---- the changes for the trov ----------------------------------------------------------

// Takes no more changes than the pool runs at once: a change holds its
// places from when it is taken (see NodeTable), so one that waited in the
// pool's queue behind others would hold up what waits for those places.
void FuseDomainMount::sendLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto soonest = Steady::now() + std::chrono::minutes(1);
    for (;;) {
      if (sending_ >= options_.sends) {
        table_.sendsAllBusy();
        break;
      }
      const auto change = table_.nextChange(soonest, creating_ < options_.creates + kReadyCreates);
      if (!change) break;
      const bool create = change->kind == NodeTable::Change::Kind::upload && change->id.empty();
      ++sending_;
      if (create) ++creating_;
      if (!sends_.submit([this, change = *change, create] {
            const struct Ended {
              FuseDomainMount& mount;
              bool create;
              ~Ended() {
                if (create) --mount.creating_;
                --mount.sending_;
                mount.table_.wake();
              }
            } ended{*this, create};
            carryOut(change);
          })) {
        table_.finish(*change, nullptr, false);
        return;
      }
    }
    table_.waitForWork(soonest, [&] { return stop.stop_requested(); });
  }
}

bool FuseDomainMount::Turns::enter(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto ticket = next_++;
  waiting_.push_back(ticket);
  const bool in =
      changed_.wait(lock, stop, [&] { return in_ < limit_ && waiting_.front() == ticket; });
  std::erase(waiting_, ticket);
  if (in) ++in_;
  // The next in line may go too, or may now be first.
  changed_.notify_all();
  return in;
}

void FuseDomainMount::Turns::leave() {
  {
    std::lock_guard lock(mutex_);
    --in_;
  }
  changed_.notify_all();
}

// Looks in a folder of the trov for what an upload whose answer was lost
// may have landed, or for what holds a name the trov numbered (see
// NodeTable::found).
ProviderCalls::Listing FuseDomainMount::listForTable(FileProviderReplicatedExtension& ext,
                                                     const std::string& folder) {
  const auto asOf = table_.changesEnded();
  auto listing = ProviderCalls::list(ext, Id(folder), ending_.get_token());
  answered(listing.error);
  std::vector<std::string> folders;
  for (const auto& item : listing.items)
    if (item->isFolder()) folders.push_back(item->itemIdentifier().rawValue());
  table_.pagesSentAhead(folders, asOf);
  return listing;
}

void FuseDomainMount::lookFor(const NodeTable::Change& change) {
  FileProviderItemPtr there;
  NodeTable::Digested numbered;
  bool failed = false;
  try {
    const auto listing = listForTable(*extension(), change.parentId);
    // A folder the trov has not got holds nothing.
    failed = listing.error && !listing.error->is(Code::noSuchItem);
    for (const auto& item : listing.items)
      if (item->filename() == change.name)
        there = item;
      else if (numberedFor(*item, change.name))
        numbered.emplace_back(item, digestOf(*item));
    if (failed)
      logLine("could not look for " + change.name + ": " + describe(listing.error) +
              "; trying again on its own");
  } catch (const std::exception& error) {
    failed = true;
    logLine(std::string("could not look for ") + change.name + ": " + error.what());
  }
  table_.found(change, there, there ? digestOf(*there) : std::string(), failed, numbered);
}

// One change for the trov, on the sending pool; its top frame catches.
void FuseDomainMount::carryOut(const NodeTable::Change& asked) {
  using Kind = NodeTable::Change::Kind;
  if (asked.kind == Kind::find) return lookFor(asked);
  NodeTable::Change change = asked;
  ProviderCalls::Changed result;
  bool gone = false;
  std::shared_ptr<void> holding;
  try {
    const auto ext = extension();
    switch (change.kind) {
      case Kind::upload: {
        timingMark("host: send begins");
        if (change.hold) holding = FinishHold::holdSendsOf(change.contents, change.hold);
        std::error_code error;
        const auto size = static_cast<std::int64_t>(fs::file_size(change.contents, error));
        if (change.id.empty()) {
          // Noted before it begins: should its answer be lost, the next
          // start knows the item it made by these bytes.
          change.sha256 = TrovUploader::sha256Of(change.contents);
          if (auto flushed = table_.firstSend(change, change.sha256)) {
            const auto hold =
                change.hold ? change.hold : std::make_shared<FinishHold>(Steady::now());
            hold->after(std::move(flushed));
            if (!change.hold) holding = FinishHold::holdSendsOf(change.contents, hold);
          }
          BasicFileProviderItem made;
          made.name = change.name;
          made.parent = Id(change.parentId);
          made.type = ContentType::data();
          made.size = size;
          if (!createTurns_.enter(ending_.get_token())) {
            result = {nullptr, ProviderError::cancelled()};
            break;
          }
          const struct Out {
            Turns& turns;
            ~Out() { turns.leave(); }
          } out{createTurns_};
          result = ProviderCalls::create(*ext, made, change.contents,
                                         change.mayAlreadyExist
                                             ? FileProviderCreateItemOptions::mayAlreadyExist
                                             : FileProviderCreateItemOptions::none,
                                         ending_.get_token());
        } else {
          auto changed =
              change.item ? BasicFileProviderItem::copyOf(*change.item) : BasicFileProviderItem{};
          changed.identifier = Id(change.id);
          changed.name = change.name;  // the item's name should the trov have lost it
          changed.parent = Id(change.parentId);
          changed.size = size;
          result = ProviderCalls::modify(*ext, changed, FileProviderItemFields::contents,
                                         change.contents, FileProviderModifyItemOptions::none,
                                         ending_.get_token());
        }
        break;
      }
      case Kind::rename: {
        // An earlier host's node: where the trov has the item now is asked first.
        auto item = change.item;
        if (!item) {
          result = ProviderCalls::item(*ext, Id(change.id), ending_.get_token());
          item = result.item;
          if (!item) break;
        }
        auto changed = BasicFileProviderItem::copyOf(*item);
        auto fields = FileProviderItemFields::none;
        if (item->filename() != change.name) {
          changed.name = change.name;
          fields = fields | FileProviderItemFields::filename;
        }
        if (item->parentItemIdentifier().rawValue() != change.parentId) {
          changed.parent = Id(change.parentId);
          fields = fields | FileProviderItemFields::parentItemIdentifier;
        }
        result =
            fields == FileProviderItemFields::none
                ? ProviderCalls::Changed{item, std::nullopt}
                : ProviderCalls::modify(*ext, changed, fields, std::nullopt,
                                        FileProviderModifyItemOptions::none, ending_.get_token());
        break;
      }
      case Kind::bin: {
        // A folder the trov made again for an upload that landed late goes
        // only while nothing but what goes too has come into it.
        if (change.ifEmpty) {
          const auto listing = listForTable(*ext, change.id);
          if (listing.error && !listing.error->is(Code::noSuchItem)) {
            result.error = listing.error;
            break;
          }
          if (!listing.error && !table_.holdsOnlyWhatGoes(listing.items)) {
            table_.keptFolder(change);
            return;
          }
        }
        const auto version = change.item && change.item->itemVersion() ? *change.item->itemVersion()
                                                                       : FileProviderItemVersion{};
        result.error =
            ProviderCalls::remove(*ext, Id(change.id), version, false, ending_.get_token());
        if (!result.error) result.item = change.item ? change.item : nullptr;
        gone = !result.error;
        break;
      }
      case Kind::find:
        break;
    }
  } catch (const std::exception& error) {
    result = {nullptr, ProviderError::bridge(std::current_exception())};
    logLine(std::string("a change failed: ") + error.what());
  }
  if (change.kind == Kind::upload) timingMark("host: send ended");
  // Whatever the send found (the trov may already hold the file, and took
  // no finish), a new file's item is taken only once the moment has passed.
  // The host's stop does not wait for that moment (several seconds for each
  // send under way): the send counts as cut, and the next start sends it.
  const bool waited = !change.hold || change.hold->waitOut(ending_.get_token());
  const bool letGone = !waited && change.hold->lettingGo();
  if (!waited && !letGone) result = {nullptr, ProviderError::cancelled()};
  holding.reset();
  if (letGone) {
    table_.finish(change, nullptr, false);
    return;
  }
  answered(result.error);
  if (result.error && result.error->is(Code::noSuchItem)) gone = true;
  if (change.kind != Kind::rename && (result.item || (change.kind == Kind::bin && gone)))
    roomMade();
  if (change.kind == Kind::upload && result.error && result.error->is(Code::insufficientQuota))
    fullSince_ = Steady::now().time_since_epoch().count();
  // Cut by the host's stop: it may still land, and the next start sends it.
  const bool cut = result.error && result.error->isCancelled();
  if (!result.item && !gone && !cut) {
    // A bin names no place: the item is named by its record, or its identifier.
    std::string what = change.name;
    if (what.empty()) what = change.item ? change.item->filename() : "item " + change.id;
    logLine(
        "could not " +
        std::string(change.kind == Kind::upload   ? "send "
                    : change.kind == Kind::rename ? "rename "
                                                  : "bin ") +
        what + ": " + describe(result.error) + "; trying again on its own" +
        (change.kind == Kind::upload ? ", its contents wait in " + change.contents.string() : ""));
  }
  table_.finish(change, result.item, gone,
                !result.item && !gone && (!result.error || cut || unreachable(*result.error)));
  if (change.kind == Kind::bin && (result.item || gone)) {
    std::lock_guard lock(mutex_);
    held_.erase(change.id);
  }
}

// What an earlier host left in the unsent folder: files with a note were
// closed by a writer and are the table's to send (see mount); files
// without one were still being written when it ended and are dropped,
// never sent.
void FuseDomainMount::dropUnnoted() {
  std::error_code error;
  const auto files = std::exchange(leftByEarlierHost_, {});
  // The table is asked once, for all that may be a node's: asked file by
  // file, a start with many notes would hold it for each.
  std::vector<fs::path> mayBeHeld;
  for (const auto& file : files) {
    if (DomainRegistry::changeNoteKey(file)) {
      mayBeHeld.push_back(file);
      continue;
    }
    // A note being written when the host died (staged files have no dot in front).
    if (file.filename().string().starts_with(".")) {
      fs::remove(file, error);
      continue;
    }
    if (file.extension() == ".json") {
      fs::path contents = file;
      contents.replace_extension();
      if (!fs::exists(contents)) fs::remove(file, error);
      continue;
    }
    // Gone already: the start dropped it, and said why.
    if (fs::exists(file, error) && !fs::exists(DomainRegistry::noteFile(file)))
      mayBeHeld.push_back(file);
  }
  if (mayBeHeld.empty()) return;
  // Once the start has taken the notes, no node takes a file an earlier
  // host left: what the table holds now is all it ever holds of them.
  std::unordered_set<std::string> held;
  for (const auto& file : table_.owned(mayBeHeld)) held.insert(file.native());
  for (const auto& file : mayBeHeld) {
    if (held.count(file.native())) continue;
    fs::remove(file, error);
    if (!DomainRegistry::changeNoteKey(file))
      logLine("dropped " + file.filename().string() +
              ": its writer never closed it, so it is not sent");
  }
}

void FuseDomainMount::keepAside(const NodeTable::SetAside& aside) {
  std::error_code error;
  const fs::path folder =
      domain_.unsentFolder.parent_path() / ("set aside " + Uuid::random().uuidString());
  std::string name = entryName(aside.name);
  if (name.empty() || name == "%" || name.size() > 200) name = "unnamed";
  try {
    createFolder(folder, 0700);
    moveFile(aside.staged, folder / name);
    const auto in =
        options_.setAsideIn.empty() ? Folders::fromEnvironment().downloads : options_.setAsideIn;
    const auto kept = Rescue::keep(folder, in, std::chrono::system_clock::now());
    logLine("set aside " + aside.name + ": " + aside.reason + "; its bytes are in " +
            (kept ? kept->folder : folder).string());
  } catch (const std::exception& failure) {
    logLine("set aside " + aside.name + ": " + aside.reason + "; its bytes are in " +
            (fs::exists(aside.staged, error) ? aside.staged : folder).string() + " (" +
            failure.what() + ")");
  }
}

// ---- the change feed -------------------------------------------------------------------

void FuseDomainMount::notifyKernel(const std::vector<std::pair<Ino, std::string>>& entries,
                                   const std::vector<Ino>& inodes) {
  if (!session_) return;
  for (const auto& [parent, name] : entries)
    fuse_lowlevel_notify_inval_entry(session_, parent, name.c_str(), name.size());
  for (const Ino ino : inodes) fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
}

void FuseDomainMount::readChanges() {
  refreshExtensionIfChanged();
  const auto ext = extension();
  std::optional<FileProviderSyncAnchor> from;
  {
    std::lock_guard lock(mutex_);
    from = anchor_;
  }
  if (!from) {
    auto anchor = ProviderCalls::currentAnchor(*ext, Id::workingSet(), changes_.get_stop_token());
    std::lock_guard lock(mutex_);
    anchor_ = std::move(anchor);
    return;
  }
  NodeTable::FeedResult result;
  for (bool more = true; more;) {
    const auto asOf = table_.changesEnded();
    auto changes = ProviderCalls::changes(*ext, Id::workingSet(), *from, changes_.get_stop_token());
    answered(changes.error);
    if (changes.error) {
      if (changes.error->is(Code::syncAnchorExpired)) {
        // Too far behind the feed: every folder is listed again.
        logLine("the change feed expired; listing again");
        table_.forgetListings(result);
        std::lock_guard lock(mutex_);
        anchor_.reset();
      }
      break;
    }
    for (const auto& item : changes.updated) table_.applyUpdated(item, result, asOf);
    for (const auto& id : changes.deleted) table_.applyDeleted(id.rawValue(), result);
    from = changes.anchor;
    {
      std::lock_guard lock(mutex_);
      anchor_ = changes.anchor;
    }
    more = changes.moreComing;
  }
  notifyKernel(result.entriesGone, result.inodes);
}

void FuseDomainMount::dropGoneFromTrov() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    ids.swap(goneFromTrov_);
  }
  NodeTable::FeedResult result;
  for (const auto& id : ids) table_.applyDeleted(id, result);
  notifyKernel(result.entriesGone, result.inodes);
}

// Looked up once the trov answers: an item it has no more goes from the
// mount as a deletion in the feed would (the program was told the removal
// failed, and the trov carried it out); one the trov still has stays.
void FuseDomainMount::lookUpUnsureRemovals() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    ids.swap(unsureGone_);
  }
  if (ids.empty()) return;
  const auto ext = extension();
  NodeTable::FeedResult result;
  std::vector<std::string> again;
  for (const auto& id : ids) {
    const auto found = ProviderCalls::item(*ext, Id(id), changes_.get_stop_token());
    answered(found.error);
    if (found.error && found.error->is(Code::noSuchItem))
      table_.applyDeleted(id, result);
    else if (found.error)
      again.push_back(id);
  }
  notifyKernel(result.entriesGone, result.inodes);
  if (again.empty()) return;
  std::lock_guard lock(mutex_);
  unsureGone_.insert(unsureGone_.end(), again.begin(), again.end());
  const auto soon = Steady::now() + std::chrono::seconds(2);
  feedAgainAt_ = feedAgainAt_ ? std::min(*feedAgainAt_, soon) : soon;
}

// What earlier hosts' uploads landed before the feed's place was taken is
// not in the feed: looked for along the paths they began with, from the top
// (each folder listed once).
void FuseDomainMount::lookForLateLandings() {
  const auto paths = table_.landingsToLookFor();
  if (paths.empty()) return;
  const auto ext = extension();
  std::map<std::string, FileProviderItems> listed;
  NodeTable::FeedResult result;
  for (const auto& path : paths) {
    std::vector<std::string> names;
    for (std::size_t from = 0;;) {
      const auto end = path.find('/', from);
      names.push_back(path.substr(from, end - from));
      if (end == std::string::npos) break;
      from = end + 1;
    }
    std::vector<FileProviderItemPtr> along;
    std::string folder = Id::rootContainer().rawValue();
    bool unread = false;  // a folder could not be listed: looked along again later
    for (const auto& name : names) {
      if (!listed.count(folder)) {
        auto listing = listForTable(*ext, folder);
        unread = listing.error && !listing.error->is(Code::noSuchItem);
        if (listing.error) break;
        listed[folder] = std::move(listing.items);
      }
      const auto& items = listed[folder];
      // Landed where the name was taken: under a numbered name beside it.
      if (&name == &names.back())
        for (const auto& item : items)
          if (numberedFor(*item, name)) along.push_back(item);
      const auto it = std::find_if(items.begin(), items.end(),
                                   [&](const auto& item) { return item->filename() == name; });
      if (it == items.end() || (&name != &names.back() && !(*it)->isFolder())) break;
      along.push_back(*it);
      folder = (*it)->itemIdentifier().rawValue();
    }
    if (!unread) table_.lookedAlong(path, along, result);
  }
  notifyKernel(result.entriesGone, result.inodes);
}

void FuseDomainMount::changesLoop(std::stop_token stop) {
  // The thread's top frame: a pass that throws is logged and the loop goes on.
  const auto pass = [&](const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& error) {
      logLine(std::string("reading the trov's changes failed: ") + error.what());
    }
  };
  pass([&] {
    readChanges();  // the feed's place as the mount starts
    dropUnnoted();
    lookForLateLandings();
  });
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    auto until = Steady::now() + options_.changesEvery;
    if (feedAgainAt_) until = std::min(until, *feedAgainAt_);
    changed_.wait_until(lock, until, [&] { return stop.stop_requested() || signalled_; });
    if (stop.stop_requested()) return;
    signalled_ = false;
    if (feedAgainAt_ && *feedAgainAt_ <= Steady::now()) feedAgainAt_.reset();
    lock.unlock();
    pass([&] {
      lookUpUnsureRemovals();
      dropGoneFromTrov();
      readChanges();
      lookForLateLandings();  // once the trov answers, should it not have at the start
    });
    lock.lock();
  }
}

// ---- what the mount is asked from outside -----------------------------------------

std::vector<FuseDomainMount::Materialised> FuseDomainMount::materialised() {
  std::vector<Materialised> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : held_) {
      std::error_code error;
      if (!fs::exists(held.second, error)) continue;
      all.push_back({id, id, static_cast<std::int64_t>(fs::file_size(held.second, error))});
    }
  }
  for (auto& m : all)
    if (const auto ino = table_.inoOf(m.identifier))
      table_.locked(*ino, [&](const NodeTable::Node* node) {
        if (node && node->item) m.filename = node->item->filename();
      });
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return all;
}

bool FuseDomainMount::evict(const std::string& identifier) {
  {
    std::lock_guard lock(mutex_);
    const auto held = held_.find(identifier);
    if (held == held_.end() || openHeld_.count(identifier)) return false;
    std::error_code error;
    fs::remove(held->second.second, error);
    held_.erase(held);
  }
  if (const auto ino = table_.inoOf(identifier)) notifyKernel({}, {*ino});
  return true;
}

std::optional<std::string> FuseDomainMount::identifierAt(const fs::path& path) {
  const auto relative = fs::weakly_canonical(path).lexically_relative(domain_.visibleFolder);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  Ino at = kRoot;
  for (const auto& part : relative) {
    if (part == ".") continue;
    if (ensureListed(at) != 0) return std::nullopt;
    const auto child = table_.child(at, part.string());
    if (!child) return std::nullopt;
    at = *child;
  }
  const std::string id = table_.idOf(at);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<ProviderError> FuseDomainMount::perform(const std::string& action,
                                                      const std::vector<std::string>& identifiers) {
  const auto ext = extension();
  auto* actions = dynamic_cast<FileProviderCustomAction*>(ext.get());
  if (!actions) return ProviderError::fileProvider(Code::noSuchItem);
  std::vector<Id> ids;
  for (const auto& id : identifiers) ids.emplace_back(id);
  return ProviderCalls::perform(*actions, action, ids);
}

}  // namespace trov
