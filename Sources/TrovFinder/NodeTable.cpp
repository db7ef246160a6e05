#include "NodeTable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/TimingMarks.hpp"
#include "RunningDigest.hpp"
#include "TrovProvider/DomainRegistry.hpp"
#include "TrovProvider/EntryNames.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace fs = std::filesystem;

namespace trov {
namespace {

using Steady = std::chrono::steady_clock;

timespec timespecOf(Date date) {
  timespec t{};
  const auto since = date.time_since_epoch();
  t.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  t.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return t;
}

// A plan or start that ends in `error` and carries nothing else.
template <class Answer>
Answer refused(int error) {
  Answer answer;
  answer.error = error;
  return answer;
}

// How long a change of an item keeps a listing from speaking for it: longer
// than the extension keeps the first pages it is sent ahead (ten minutes).
constexpr std::chrono::minutes kTouchedFor{15};

// A failed change waits 1 s, then twice as long each time, at most a minute.
std::chrono::seconds backoff(int failures) {
  return std::chrono::seconds(std::min(60, 1 << std::min(failures - 1, 6)));
}

// The node's name in the trov, when it is an item there.
std::optional<std::string> itemName(const NodeTable::Node& node) {
  if (!node.item) return std::nullopt;
  return node.item->filename();
}

}  // namespace

NodeTable::NodeTable(fs::path unsent, std::function<void(const std::string&)> log, NewFileHold hold)
    : unsent_(std::move(unsent)), log_(std::move(log)), newFileHold_(hold) {
  auto top = std::make_unique<Node>();
  top->id = FileProviderItemIdentifier::rootContainer().rawValue();
  top->folder = true;
  top->lookups = 1;
  byId_[top->id] = root;
  nodes_[root] = std::move(top);
}

void NodeTable::log(const std::string& line) const {
  if (log_) log_(line);
}

NodeTable::Node* NodeTable::find(Ino ino) {
  const auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// ---- the tree --------------------------------------------------------------------

std::optional<NodeTable::Ino> NodeTable::child(Ino parent, const std::string& entry) {
  std::lock_guard lock(mutex_);
  const Node* folder = find(parent);
  if (!folder) return std::nullopt;
  const auto it = folder->children.find(entry);
  if (it == folder->children.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeTable::Ino> NodeTable::inoOf(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::string NodeTable::idOf(Ino ino) {
  std::lock_guard lock(mutex_);
  const Node* node = find(ino);
  return node ? node->id : std::string();
}

int NodeTable::listingWanted(Ino folder, bool& wanted, std::string& id, std::uint64_t& asOf) {
  std::lock_guard lock(mutex_);
  asOf = ended_;
  const Node* node = find(folder);
  if (!node) return ENOENT;
  if (!node->folder) return ENOTDIR;
  wanted = !node->listed;
  id = node->id;
  return 0;
}

NodeTable::Ino NodeTable::adopt(const FileProviderItemPtr& item, Ino parent,
                                const std::string& entry) {
  const std::string id = item->itemIdentifier().rawValue();
  Ino ino;
  if (const auto known = byId_.find(id); known != byId_.end()) {
    ino = known->second;
  } else {
    ino = nextIno_++;
    nodes_[ino] = std::make_unique<Node>();
    nodes_[ino]->id = id;
    byId_[id] = ino;
  }
  Node& node = *nodes_[ino];
  if (node.parent != 0 && (node.parent != parent || node.entry != entry))
    unlinkFromParent(ino, node);
  unwait(ino, node);
  node.parent = parent;
  node.entry = entry;
  node.item = item;
  node.folder = item->isFolder();
  nodes_[parent]->children[entry] = ino;
  if (node.folder && waiting_.count(id)) placeWaiting(ino);
  return ino;
}

void NodeTable::unlinkFromParent(Ino ino, Node& node) {
  if (Node* parent = find(node.parent)) {
    auto& siblings = parent->children;
    if (auto it = siblings.find(node.entry); it != siblings.end() && it->second == ino)
      siblings.erase(it);
    if (node.removed) leave(ino, node);
  }
  node.parent = 0;
}

void NodeTable::leave(Ino ino, Node& node) {
  if (node.leftFrom || !node.parent) return;  // the trov holds it where it first left
  if (Node* parent = find(node.parent)) {
    parent->leaving.insert(ino);
    node.leftFrom = node.parent;
  }
}

void NodeTable::arrived(Ino ino, Node& node) {
  if (node.removed || !node.leftFrom) return;
  if (Node* folder = find(node.leftFrom)) folder->leaving.erase(ino);
  node.leftFrom = 0;
}

void NodeTable::touch(const std::string& id) {
  if (id.empty()) return;
  const auto now = Steady::now();
  touched_[id] = {ended_, now};
  if (touched_.size() < 1024 || touched_.size() % 1024 != 0) return;
  std::erase_if(touched_,
                [&](const auto& entry) { return now - entry.second.second > kTouchedFor; });
}

void NodeTable::place(Ino ino, Node& node, Ino parent, const std::string& entry) {
  unlinkFromParent(ino, node);
  node.parent = parent;
  node.entry = entry;
  nodes_.at(parent)->children[entry] = ino;
}

// The trov binned the node's item: the table forgets it, and it leaves once
// the kernel has too.
void NodeTable::binned(Ino ino, Node& node) {
  if (const auto known = byId_.find(node.id); known != byId_.end() && known->second == ino)
    byId_.erase(known);
  node.id.clear();
  node.item.reset();
  node.removed = true;
  dropLocal(node);
  unlinkFromParent(ino, node);
  dropIfUnused(ino);
}

void NodeTable::detach(Ino ino) {
  Node* node = find(ino);
  if (!node || ino == root) return;
  unlinkFromParent(ino, *node);
  dropIfUnused(ino);
}

// A node nobody refers to any more (the kernel forgot it, no folder holds
// it, nothing is written or under way) leaves the table.
void NodeTable::dropIfUnused(Ino ino) {
  const auto it = nodes_.find(ino);
  if (it == nodes_.end() || ino == root) return;
  const Node& node = *it->second;
  if (node.lookups > 0 || node.parent != 0 || node.busy || node.writers > 0 ||
      node.hasLocalBytes() || (node.removed && !node.id.empty()))
    return;
  if (!node.id.empty())
    if (const auto known = byId_.find(node.id); known != byId_.end() && known->second == ino)
      byId_.erase(known);
  unwait(ino, *it->second);
  if (Node* folder = find(node.leftFrom)) folder->leaving.erase(ino);
  pending_.erase(ino);
  nodes_.erase(it);
}

// A running upload keeps reading its bytes, but they lose their note at
// once: a host killed before the upload ends never sends them after the
// bytes that superseded them.
void NodeTable::dropFile(const std::optional<fs::path>& file, const Node& node) {
  if (!file) return;
  std::error_code error;
  fs::remove(fs::path(*file) += ".json", error);
  if (file != node.sending) fs::remove(*file, error);
}

void NodeTable::dropLocal(Node& node) {
  dropFile(std::exchange(node.closed, std::nullopt), node);
  node.earlier = false;
  if (node.writing && std::exchange(node.writingNoted, false)) {
    std::error_code error;
    fs::remove(fs::path(*node.writing) += ".json", error);
  }
}

void NodeTable::applyListing(Ino folder, const std::map<std::string, FileProviderItemPtr>& byId,
                             const std::map<std::string, std::string>& entryToId,
                             std::optional<std::uint64_t> asOf) {
  std::lock_guard lock(mutex_);
  Node* node = find(folder);
  if (!node) return;
  // The trov sends the first page of each child folder along with a
  // listing, and the extension answers the child's next listing with it:
  // that one may be as old as the parent's.
  const std::uint64_t taken = asOf.value_or(ended_);
  const std::uint64_t since = std::min(taken, std::exchange(node->pagedAsOf, kNever));
  const bool stale = since != ended_;
  // An item this table changed after the listing was asked may be shown
  // where it was (a file renamed or moved away, one binned): the table's
  // word stands for it.
  const auto changedSince = [&](const std::string& id) {
    const auto it = touched_.find(id);
    return it != touched_.end() && it->second.first > since;
  };
  // Entries of nodes the table speaks for (new, written, renamed here)
  // stay; the trov's items take the rest.
  std::map<std::string, Ino> keep;
  std::vector<Ino> gone;
  for (const auto& [entry, ino] : node->children) {
    const Node& child = *nodes_[ino];
    if (child.heldHere())
      keep[entry] = ino;
    else if (!byId.count(child.id) && !stale)
      gone.push_back(ino);
  }
  for (const Ino ino : gone) detach(ino);
  for (const auto& [entry, childId] : entryToId) {
    if (keep.count(entry) || changedSince(childId)) continue;
    if (const auto known = byId_.find(childId); known != byId_.end()) {
      // An older listing never moves a node the table has placed since,
      // nor gives it an older record.
      if (stale || nodes_[known->second]->heldHere()) continue;
    } else if (stale && node->children.count(entry)) {
      continue;  // nor takes an entry from what the table shows there
    }
    Node& child = *nodes_.at(adopt(byId.at(childId), folder, entry));
    if (child.folder) child.pagedAsOf = taken;
  }
  nodes_[folder]->listed = !stale;
}

NodeTable::Ino NodeTable::adoptNewFolder(const FileProviderItemPtr& item, Ino parent,
                                         const std::string& entry) {
  std::lock_guard lock(mutex_);
  // The trov answered with the folder it still holds there for a node of
  // this table shown elsewhere: that node keeps it, with all it holds.
  if (const auto known = byId_.find(item->itemIdentifier().rawValue()); known != byId_.end()) {
    const Node& node = *nodes_.at(known->second);
    if (node.heldHere() && (node.parent != parent || node.entry != entry)) return 0;
  }
  const Ino ino = adopt(item, parent, entry);
  nodes_[ino]->listed = true;  // new and empty
  return ino;
}

int NodeTable::waitForPlace(Ino parent, const std::string& entry) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const Node* folder = find(parent);
    if (!folder) return ENOENT;
    const auto here = folder->children.find(entry);
    const Ino holder =
        heldThereInTrov(parent, trovName(entry), here == folder->children.end() ? 0 : here->second);
    if (!holder) return 0;
    changed_.wait(lock);
  }
}

NodeTable::Ino NodeTable::heldThereInTrov(Ino folder, const std::string& name, Ino except) const {
  const auto it = nodes_.find(folder);
  if (it == nodes_.end()) return 0;
  for (const Ino ino : it->second->leaving) {
    if (ino == except) continue;
    const auto n = nodes_.find(ino);
    if (n == nodes_.end()) continue;
    const Node& node = *n->second;
    // One whose change failed and waits to go again is not waited for.
    if ((!node.removed && node.moves == node.movesDone) || (!node.busy && node.failures > 0))
      continue;
    // Held there, or on its way there: a first upload still running.
    if (node.id.empty() ? node.busy && node.sendingAs == name
                        : node.item && node.item->filename() == name)
      return ino;
  }
  return 0;
}

std::optional<NodeTable::Ino> NodeTable::revive(Ino parent, const std::string& entry) {
  std::lock_guard lock(mutex_);
  Node* folder = find(parent);
  if (!folder || folder->children.count(entry)) return std::nullopt;
  for (const Ino ino : folder->leaving) {
    Node* node = find(ino);
    if (!node || !node->folder || !node->removed || node->busy || node->id.empty() ||
        node->entry != entry || !node->children.empty())
      continue;
    folder->leaving.erase(ino);
    node->removed = false;
    node->leftFrom = 0;
    node->listed = true;  // empty, as made
    place(ino, *node, parent, entry);
    return ino;
  }
  return std::nullopt;
}

std::optional<std::vector<std::pair<std::string, NodeTable::Ino>>> NodeTable::entries(Ino folder) {
  std::lock_guard lock(mutex_);
  const Node* node = find(folder);
  if (!node) return std::nullopt;
  std::vector<std::pair<std::string, Ino>> all;
  all.reserve(node->children.size() + 2);
  all.emplace_back(".", folder);
  all.emplace_back("..", node->parent ? node->parent : folder);
  for (const auto& [entry, child] : node->children) all.emplace_back(entry, child);
  return all;
}

void NodeTable::fillAttributes(Ino ino, const Node& node, bool readOnly, struct stat& st) const {
  st = {};
  st.st_ino = ino;
  st.st_uid = ::geteuid();
  st.st_gid = ::getegid();
  const auto allowed =
      node.item ? node.item->capabilities() : FileProviderItemCapabilities::allowsWriting;
  const bool writable =
      !readOnly && (ino == root || node.id.empty() ||
                    contains(allowed, FileProviderItemCapabilities::allowsWriting));
  if (node.folder) {
    st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (writable ? 0644 : 0444);
    st.st_nlink = 1;
    std::error_code error;
    if (const auto& local = node.writing ? node.writing : node.closed)
      st.st_size = static_cast<off_t>(fs::file_size(*local, error));
    else if (node.item)
      st.st_size = node.item->documentSize().value_or(0);
  }
  // Every read may wait on the network: programs that size their reads by
  // this (cat, cp) ask for large ones, as on other network file systems.
  st.st_blksize = 1 << 20;
  st.st_blocks = (st.st_size + 511) / 512;
  // Bytes written here show when they were written; what the trov holds,
  // its own time; the root and anything without a time, when it was mounted.
  Date when = mountTime_;
  if (node.written && (node.hasLocalBytes() || !node.item))
    when = *node.written;
  else if (node.item && ino != root)
    when = node.item->contentModificationDate().value_or(mountTime_);
  st.st_mtim = st.st_ctim = st.st_atim = timespecOf(when);
}

bool NodeTable::attributes(Ino ino, bool lookup, bool readOnly, struct stat& st) {
  std::lock_guard lock(mutex_);
  Node* node = find(ino);
  if (!node) return false;
  if (lookup) ++node->lookups;
  fillAttributes(ino, *node, readOnly, st);
  return true;
}

void NodeTable::forget(Ino ino, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  Node* node = find(ino);
  if (!node || ino == root) return;
  node->lookups = node->lookups > count ? node->lookups - count : 0;
  dropIfUnused(ino);
}

void NodeTable::countLookup(Ino ino) {
  std::lock_guard lock(mutex_);
  if (Node* node = find(ino)) ++node->lookups;
}

void NodeTable::unforget(Ino ino) {
  std::lock_guard lock(mutex_);
  if (Node* node = find(ino); node && node->lookups > 0) --node->lookups;
}

// ---- the feed of the trov's changes ----------------------------------------------

void NodeTable::applyUpdated(const FileProviderItemPtr& item, FeedResult& out) {
  std::lock_guard lock(mutex_);
  auto relist = [&](Ino folder) {
    Node* node = find(folder);
    if (!node || !node->listed) return;
    node->listed = false;
    out.inodes.push_back(folder);
  };
  const auto known = byId_.find(item->itemIdentifier().rawValue());
  const auto parent = byId_.find(item->parentItemIdentifier().rawValue());
  if (known == byId_.end()) {
    if (parent != byId_.end()) relist(parent->second);
    return;
  }
  Node& node = *nodes_[known->second];
  if (node.busy || node.hasLocalBytes() || node.removed || node.moves != node.movesDone)
    return;  // what was done here wins until the trov has it
  const bool contentChanged =
      node.item && node.item->itemVersion() && item->itemVersion() &&
      node.item->itemVersion()->contentVersion != item->itemVersion()->contentVersion;
  const bool moved = !node.item || node.item->filename() != item->filename() ||
                     node.item->parentItemIdentifier() != item->parentItemIdentifier();
  node.item = item;
  const Ino ino = known->second;
  if (contentChanged) out.inodes.push_back(ino);
  if (!moved && !contentChanged) out.inodes.push_back(ino);
  if (moved && node.parent) {
    out.entriesGone.emplace_back(node.parent, node.entry);
    relist(node.parent);
    // Shown where it went once that folder is listed, and never again at
    // its old place: a program working there would change it where it is.
    unlinkFromParent(ino, node);
  }
  if (parent != byId_.end() && node.parent != parent->second) relist(parent->second);
  dropIfUnused(ino);
}

void NodeTable::applyDeleted(const std::string& id, FeedResult& out) {
  std::lock_guard lock(mutex_);
  const auto known = byId_.find(id);
  if (known == byId_.end()) return;
  const Ino ino = known->second;
  Node& node = *nodes_[ino];
  if (node.busy || node.hasLocalBytes() || node.removed) return;  // bytes not yet sent win
  if (node.parent) {
    out.entriesGone.emplace_back(node.parent, node.entry);
    if (Node* folder = find(node.parent); folder && folder->listed) {
      folder->listed = false;
      out.inodes.push_back(node.parent);
    }
  }
  detach(ino);
}

void NodeTable::forgetListings(FeedResult& out) {
  std::lock_guard lock(mutex_);
  for (auto& [ino, node] : nodes_) {
    if (node->folder && node->listed) {
      node->listed = false;
      out.inodes.push_back(ino);
    }
    if (!node->folder) out.inodes.push_back(ino);
  }
}

// ---- the write path ----------------------------------------------------------------

int NodeTable::newFile(Ino parent, const std::string& entry, bool exclusive, Ino& ino) {
  std::lock_guard lock(mutex_);
  Node* folder = find(parent);
  if (!folder) return ENOENT;
  if (!folder->folder) return ENOTDIR;
  if (const auto it = folder->children.find(entry); it != folder->children.end()) {
    if (exclusive) return EEXIST;
    if (nodes_[it->second]->folder) return EISDIR;
    ino = it->second;
    return 0;
  }
  ino = nextIno_++;
  auto node = std::make_unique<Node>();
  node->parent = parent;
  node->entry = entry;
  node->written = std::chrono::system_clock::now();
  nodes_[ino] = std::move(node);
  folder->children[entry] = ino;
  return 0;
}

NodeTable::WriteStart NodeTable::startWriting(Ino ino, bool truncate) {
  std::lock_guard lock(mutex_);
  WriteStart start;
  Node* node = find(ino);
  if (!node) return refused<WriteStart>(ENOENT);
  if (node->folder) return refused<WriteStart>(EISDIR);
  if (node->writing) {
    ++node->writers;
    start.open = node->writing;
    return start;
  }
  if (truncate) return start;
  if (node->closed)
    start.copyFrom = node->closed;
  else
    start.fromTrov = node->item && node->item->documentSize().value_or(0) > 0;
  return start;
}

std::optional<fs::path> NodeTable::opened(Ino ino, const fs::path& made, bool truncate,
                                          bool empty) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  Node* node = find(ino);
  if (!node) {
    fs::remove(made, error);
    return std::nullopt;
  }
  if (node->writing) {  // another writer opened one meanwhile: both write it
    fs::remove(made, error);
    ++node->writers;
    return node->writing;
  }
  node->writing = made;
  node->digest = std::make_shared<RunningDigest>(made, empty || truncate);
  node->writers = 1;
  node->dirty = truncate;
  if (truncate) node->written = std::chrono::system_clock::now();
  return made;
}

std::shared_ptr<RunningDigest> NodeTable::writersDigest(Ino ino) {
  std::lock_guard lock(mutex_);
  const Node* node = find(ino);
  return node ? node->digest : nullptr;
}

void NodeTable::markDirty(Ino ino) {
  std::lock_guard lock(mutex_);
  if (Node* node = find(ino)) {
    node->dirty = true;
    node->written = std::chrono::system_clock::now();
  }
}

bool NodeTable::closeWriter(Ino ino) {
  std::lock_guard lock(mutex_);
  Node* node = find(ino);
  if (!node) return false;
  node->writers = std::max(0, node->writers - 1);
  changed_.notify_all();
  if (node->writers > 0 || !node->writing) return false;
  std::error_code error;
  const auto digest = std::exchange(node->digest, nullptr);
  if (node->removed || !node->dirty) {
    // Unlinked while open, or opened for writing and left as it was.
    dropFile(std::exchange(node->writing, std::nullopt), *node);
    node->writingNoted = false;
    dropIfUnused(ino);
    return false;
  }
  timingMark("host: last writer closed");
  const auto older = std::exchange(node->closed, std::exchange(node->writing, std::nullopt));
  node->writingNoted = false;
  node->earlier = false;
  node->dirty = false;
  node->written = std::chrono::system_clock::now();
  // Vouched before the note: a send never starts without it.
  const auto size = fs::file_size(*node->closed, error);
  const bool sized = !error;
  if (digest && sized)
    if (const auto sha256 = digest->digestOf(size)) {
      timingMark("host: digest taken");
      TrovUploader::vouch(*node->closed, *sha256);
      timingMark("host: vouched");
    }
  // Noted again, now to last through a crash of the computer too: the
  // close did not wait for that.
  writeNote(*node);
  timingMark("host: vouched and noted");
  dropFile(older, *node);  // superseded; an upload still reading it removes it when done
  // A new file waits a moment before its first upload: most files that
  // are renamed or removed right after writing (a download's ".part",
  // rsync's temporary names, a program's scratch files) then never reach
  // the trov under a name nobody kept.
  // A large one's upload begins at once and only its landing waits.
  // New bytes deserve a try of their own, whatever failed before.
  letGo(*node);
  node->failures = 0;
  node->retryAt = node->heldUntil = Steady::time_point{};
  if (node->id.empty())
    (sized && size >= newFileHold_.sendWhileHeldFrom ? node->heldUntil : node->retryAt) =
        Steady::now() + newFileHold_.length;
  pend(ino);
  return true;
}

void NodeTable::noteWritten(Ino ino) {
  std::lock_guard lock(mutex_);
  Node* node = find(ino);
  if (!node || !node->writing || node->writingNoted || node->removed || !node->dirty) return;
  node->writingNoted = true;
  writeNoteOf(*node->writing, *node, Lasting::throughProcessDeath);
  dropFile(std::exchange(node->closed, std::nullopt), *node);  // superseded
  node->earlier = false;
}

std::optional<fs::path> NodeTable::localBytes(Ino ino) {
  std::lock_guard lock(mutex_);
  const Node* node = find(ino);
  if (!node) return std::nullopt;
  return node->writing ? node->writing : node->closed;
}

// The note beside a staged file says where its bytes go; a host killed
// before it was written leaves a file that its next start drops.
void NodeTable::writeNote(const Node& node) {
  if (node.closed) writeNoteOf(*node.closed, node, Lasting::throughCrash);
  // The open file's note is written again, to last, when its last writer closes.
  if (node.writing && node.writingNoted)
    writeNoteOf(*node.writing, node, Lasting::throughProcessDeath);
}

void NodeTable::writeNoteOf(const fs::path& file, const Node& node, Lasting lasting) {
  std::string parentId = node.waitingIn;
  if (const auto parent = nodes_.find(node.parent); parent != nodes_.end())
    parentId = parent->second->id;
  DomainRegistry::UnsentNote note{trovName(node.entry, itemName(node)), parentId, node.id, "", ""};
  if (node.item && node.item->itemVersion()) {
    note.contentVersion = node.item->itemVersion()->contentVersion;
    note.metadataVersion = node.item->itemVersion()->metadataVersion;
  }
  try {
    DomainRegistry::writeNote(file, note, lasting);
  } catch (const std::exception& error) {
    log("could not note where " + file.string() + " goes: " + error.what());
  }
}

// ---- renames and removals -----------------------------------------------------------

NodeTable::Renaming NodeTable::startRename(Ino parent, const std::string& entry, Ino newParent,
                                           const std::string& newEntry, bool noReplace) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Renaming plan;
    Node* from = find(parent);
    Node* into = find(newParent);
    if (!from || !into) return refused<Renaming>(ENOENT);
    if (!into->folder) return refused<Renaming>(ENOTDIR);
    const auto s = from->children.find(entry);
    if (s == from->children.end()) return refused<Renaming>(ENOENT);
    plan.source = s->second;
    Node& source = *nodes_[plan.source];
    if (const auto t = into->children.find(newEntry); t != into->children.end())
      plan.target = t->second;
    if (plan.target == plan.source) return plan;  // the same item: nothing to do
    if (plan.target && noReplace) return refused<Renaming>(EEXIST);
    if (source.folder)
      for (Ino up = newParent; up; up = nodes_[up]->parent)
        if (up == plan.source) return refused<Renaming>(EINVAL);  // into itself
    // The trov's uploads name their place by path: one that runs under a
    // folder while the folder is renamed would put the old folder back. The
    // trov renames the folder once they have ended, and none starts before.
    const bool runningBelow = source.folder && busyWithin(plan.source);
    if (runningBelow && plan.target) {
      // Over an existing folder (rename(2) replacing an empty one, which
      // mv never asks for by itself): waits for them, as a rename over an
      // item of the trov runs with both claimed.
      letGoWithin(plan.source);
      changed_.wait(lock);
      continue;
    }
    // The trov renames the source now, on the caller's thread.
    const auto claim = [&] {
      source.busy = true;
      plan.sync = true;
      plan.id = source.id;
      plan.item = source.item;
      plan.newName = trovName(newEntry, itemName(source));
      plan.newParentId = into->id;
      plan.newParent = newParent;
      plan.newEntry = newEntry;
    };
    if (plan.target) {
      Node& target = *nodes_[*plan.target];
      if (source.folder && !target.folder) return refused<Renaming>(ENOTDIR);
      if (!source.folder && target.folder) return refused<Renaming>(EISDIR);
      if (target.folder && !target.children.empty()) return refused<Renaming>(ENOTEMPTY);
      if (!target.id.empty()) {
        // Over an item of the trov: one change at a time for both.
        if (source.busy || target.busy) {
          letGo(source);
          changed_.wait(lock);
          continue;
        }
        if (source.id.empty()) {
          // A new file saved over an existing one (a safe save, git's
          // lock files): the new bytes become the existing item's next
          // contents, so the trov keeps one item and nothing is binned.
          source.id = std::exchange(target.id, std::string());
          source.item = std::exchange(target.item, nullptr);
          byId_[source.id] = plan.source;
          target.removed = true;
          dropLocal(target);
          unlinkFromParent(*plan.target, target);
          dropIfUnused(*plan.target);
          place(plan.source, source, newParent, newEntry);
          source.movesDone = source.moves;
          writeNote(source);
          pend(plan.source);
          plan.target.reset();
          return plan;
        }
        target.busy = true;
        claim();
        plan.targetId = target.id;
        plan.targetItem = target.item;
        return plan;
      }
      // Over a file not yet in the trov: it is dropped and never lands (or
      // is binned as soon as its running upload lands).
      letGo(target);
      target.removed = true;
      dropLocal(target);
      unlinkFromParent(*plan.target, target);
      pend(*plan.target);
      dropIfUnused(*plan.target);
      plan.target.reset();
    }
    if (!source.id.empty() && !source.busy && source.moves == source.movesDone && !runningBelow &&
        !placeHeld(parent) && !placeHeld(newParent)) {
      claim();
      return plan;
    }
    // Not in the trov yet, busy, a folder with changes running below it, or
    // in a folder whose place is changing: the table moves it now and the
    // trov follows once the running changes have ended (at once, for an
    // upload still holding it: that one lands nothing). Uploads below a
    // folder run on and land where they began; the folder follows them.
    letGo(source);
    if (!source.id.empty() || source.busy) {
      leave(plan.source, source);
      ++source.moves;
    }
    place(plan.source, source, newParent, newEntry);
    writeNote(source);
    pend(plan.source);
    return plan;
  }
}

void NodeTable::renamed(const Renaming& plan, const FileProviderItemPtr& item, bool targetBinned,
                        bool stillToRename) {
  std::lock_guard lock(mutex_);
  ++ended_;
  touch(plan.id);
  touch(plan.targetId);
  Node* source = find(plan.source);
  Node* target = plan.target ? find(*plan.target) : nullptr;
  if (target) {
    target->busy = false;
    if (targetBinned) binned(*plan.target, *target);
  }
  if (source) {
    source->busy = false;
    if (item) source->item = item;
    // The trov holds it under the new name (or a numbered one on the way
    // to it): the table follows. Without a target binned, it stays put.
    if (item && (!plan.target || targetBinned) && find(plan.newParent))
      place(plan.source, *source, plan.newParent, plan.newEntry);
    // Left under a numbered name, or renamed and not back: the next
    // change renames it to where the table has it.
    if (stillToRename) ++source->moves;
    writeNote(*source);
    pend(plan.source);
  }
  changed_.notify_all();
}

NodeTable::Removal NodeTable::startRemove(Ino parent, const std::string& entry, bool folder) {
  std::lock_guard lock(mutex_);
  Removal plan;
  Node* from = find(parent);
  if (!from) return refused<Removal>(ENOENT);
  const auto it = from->children.find(entry);
  if (it == from->children.end()) return refused<Removal>(ENOENT);
  plan.ino = it->second;
  Node& node = *nodes_[plan.ino];
  if (node.folder != folder) return refused<Removal>(folder ? ENOTDIR : EISDIR);
  if (folder && !node.children.empty()) return refused<Removal>(ENOTEMPTY);
  // The trov holds the item in another folder than the one it was removed
  // from here, and not because a move of this table waits: what the
  // program removed is not that item, which stays in the trov.
  if (!node.id.empty() && node.item && !node.busy && node.moves == node.movesDone &&
      node.item->parentItemIdentifier().rawValue() != from->id) {
    log("removed " + entry + " here only: the trov holds it in another folder");
    if (const auto known = byId_.find(node.id); known != byId_.end() && known->second == plan.ino)
      byId_.erase(known);
    node.id.clear();
    node.item.reset();
  }
  // A folder whose removed files are still being sent is binned after them:
  // an upload names its folder's path, and would bring the folder back. An
  // item whose folder's place in the trov is changing now is binned after
  // that change too: the bin names its path.
  if (!node.id.empty() && !node.busy && !(folder && busyWithin(plan.ino)) && !placeHeld(parent) &&
      !trovPlaceHeld(node)) {
    node.busy = true;
    plan.sync = true;
    plan.id = node.id;
    if (node.item && node.item->itemVersion()) plan.version = *node.item->itemVersion();
    return plan;
  }
  // Never sent: dropped here and never lands. Its first upload running:
  // binned as soon as it lands. Writers still open keep their descriptor;
  // what they write is dropped at their close. A folder: binned once the
  // changes below it have ended.
  letGo(node);
  node.removed = true;
  dropLocal(node);
  unlinkFromParent(plan.ino, node);
  pend(plan.ino);
  dropIfUnused(plan.ino);
  return plan;
}

void NodeTable::removed(const Removal& plan, bool wasBinned) {
  std::lock_guard lock(mutex_);
  ++ended_;
  touch(plan.id);
  Node* node = find(plan.ino);
  if (!node) return;
  node->busy = false;
  if (wasBinned) binned(plan.ino, *node);
  changed_.notify_all();
}

// ---- the changes for the trov -------------------------------------------------------

// Below a folder as the table shows it and as the trov still holds it: the
// two may cross (a folder moved into one that left it), so each node is
// looked at once.
bool NodeTable::busyWithin(Ino folder) const {
  std::vector<Ino> toSee{folder};
  std::set<Ino> seen{folder};
  while (!toSee.empty()) {
    const auto it = nodes_.find(toSee.back());
    toSee.pop_back();
    if (it == nodes_.end()) continue;
    const auto see = [&](Ino ino) {
      const auto c = nodes_.find(ino);
      if (c == nodes_.end() || !seen.insert(ino).second) return false;
      toSee.push_back(ino);
      return c->second->busy;
    };
    for (const auto& [entry, child] : it->second->children)
      if (see(child)) return true;
    for (const Ino ino : it->second->leaving)
      if (see(ino)) return true;
  }
  return false;
}

bool NodeTable::placeHeld(Ino folder) const {
  for (Ino up = folder; up;) {
    const auto it = nodes_.find(up);
    if (it == nodes_.end()) return false;
    const Node& node = *it->second;
    if (node.busy || (node.moves != node.movesDone && node.failures == 0)) return true;
    up = node.parent;
  }
  return false;
}

// Only a change running there counts: a move still to come of the folder
// the trov holds the node in may itself wait for the node (it was moved
// into the node, say), and starts once the node's change has ended.
bool NodeTable::trovPlaceHeld(const Node& node) const {
  for (Ino up = node.leftFrom; up;) {
    const auto it = nodes_.find(up);
    if (it == nodes_.end()) return false;
    if (it->second->busy) return true;
    up = it->second->parent;
  }
  return false;
}

void NodeTable::letGo(Node& node) {
  if (node.hold && node.hold->letGo()) log("stopped sending " + node.entry + ": it changed first");
}

void NodeTable::letGoWithin(Ino folder) {
  const auto it = nodes_.find(folder);
  if (it == nodes_.end()) return;
  for (const auto& [entry, child] : it->second->children)
    if (const auto c = nodes_.find(child); c != nodes_.end()) {
      letGo(*c->second);
      letGoWithin(child);
    }
}

void NodeTable::pend(Ino ino) {
  pending_.insert(ino);
  woken_ = true;
  changed_.notify_all();
}

std::optional<NodeTable::Change> NodeTable::changeOf(Ino ino, const Node& node) const {
  Change change;
  change.ino = ino;
  change.id = node.id;
  change.item = node.item;
  change.moves = node.moves;
  if (node.removed) {
    if (node.id.empty()) return std::nullopt;
    change.kind = Change::Kind::bin;
    return change;
  }
  if (node.parent == 0 && !node.waitingIn.empty()) {
    change.parentId = node.waitingIn;
  } else {
    const auto parent = nodes_.find(node.parent);
    if (parent == nodes_.end() || parent->second->id.empty()) return std::nullopt;
    change.parentId = parent->second->id;
  }
  change.name = trovName(node.entry, itemName(node));
  if (!node.id.empty() && node.moves != node.movesDone) {
    change.kind = Change::Kind::rename;
    return change;
  }
  if (!node.closed) return std::nullopt;
  change.kind = Change::Kind::upload;
  change.contents = *node.closed;
  change.mayAlreadyExist = node.earlier && node.id.empty();
  return change;
}

std::optional<NodeTable::Change> NodeTable::nextChange(Steady::time_point& soonest) {
  std::lock_guard lock(mutex_);
  const auto now = Steady::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Ino ino = *it;
    Node* node = find(ino);
    if (!node) {
      it = pending_.erase(it);
      continue;
    }
    if (node->busy || placeHeld(node->parent) || trovPlaceHeld(*node) ||
        (node->folder && busyWithin(ino))) {
      ++it;
      continue;
    }
    auto change = changeOf(ino, *node);
    if (!change) {
      it = pending_.erase(it);
      dropIfUnused(ino);
      continue;
    }
    // A new file goes in only once the trov no longer holds, at its place,
    // an item this table is moving away or binning: it would be taken for
    // that item, or given a numbered name beside it.
    if (change->kind == Change::Kind::upload && change->id.empty() &&
        heldThereInTrov(node->parent, change->name, ino)) {
      ++it;
      continue;
    }
    if (node->retryAt > now) {
      soonest = std::min(soonest, node->retryAt);
      ++it;
      continue;
    }
    node->busy = true;
    if (change->kind == Change::Kind::upload) {
      node->sending = change->contents;
      if (node->id.empty()) node->sendingAs = change->name;
      if (node->id.empty() && node->heldUntil > now)
        change->hold = node->hold = std::make_shared<FinishHold>(node->heldUntil);
    }
    return change;
  }
  return std::nullopt;
}

void NodeTable::finish(const Change& change, const FileProviderItemPtr& answer, bool gone) {
  std::lock_guard lock(mutex_);
  ++ended_;
  touch(change.id);
  Node* node = find(change.ino);
  if (!node) return;
  node->busy = false;
  node->hold.reset();
  node->sendingAs.clear();
  const auto sent = std::exchange(node->sending, std::nullopt);
  const bool letGone = !answer && change.hold && change.hold->lettingGo();
  FileProviderItemPtr item = answer;
  if (item && change.kind == Change::Kind::upload && !claimable(change.ino, *item)) {
    log("sending " + change.name + " again later: the trov answered with an item of another file");
    item = nullptr;
  }
  if (item || gone) node->failures = 0;
  if (item) {
    switch (change.kind) {
      case Change::Kind::upload:
        // A new file, or one sent again as a new item (the trov had lost it).
        if (const std::string got = item->itemIdentifier().rawValue(); got != node->id) {
          if (const auto was = byId_.find(node->id);
              was != byId_.end() && was->second == change.ino)
            byId_.erase(was);
          node->id = got;
          byId_[got] = change.ino;
          touch(got);
          // Renamed while it was sent: the trov follows next.
          node->movesDone = change.moves;
          if (node->moves != node->movesDone) log("renaming " + change.name + " after sending it");
        }
        node->item = item;
        if (node->moves == node->movesDone) arrived(change.ino, *node);
        if (node->closed == change.contents) {
          node->closed.reset();
          if (std::exchange(node->earlier, false)) log("sent " + change.name + " again");
        }
        dropFile(sent, *node);
        writeNote(*node);  // newer bytes, if any, now go to the item
        break;
      case Change::Kind::rename:
        node->item = item;
        node->movesDone = change.moves;
        if (node->moves == node->movesDone) arrived(change.ino, *node);
        break;
      case Change::Kind::bin:
        break;
    }
  } else if (gone) {
    switch (change.kind) {
      case Change::Kind::upload:
        break;  // the extension sends contents of a gone item as a new file
      case Change::Kind::rename:
        // The trov has not got it any more: the rename is dropped, and
        // bytes written here go in as a new file.
        node->movesDone = node->moves;
        byId_.erase(node->id);
        node->id.clear();
        node->item.reset();
        arrived(change.ino, *node);
        writeNote(*node);
        break;
      case Change::Kind::bin:
        break;
    }
  } else {
    // One stopped because the node changed is no failure: it goes again
    // at once as the node now is.
    if (!letGone) {
      ++node->failures;
      node->retryAt = Steady::now() + backoff(node->failures);
    }
    if (sent != node->closed) dropFile(sent, *node);  // superseded meanwhile
  }
  pend(change.ino);
  if ((item || gone) && change.kind == Change::Kind::bin) binned(change.ino, *node);
  changed_.notify_all();
}

// One item, one node: an upload's item that another node of the table has
// (the trov found the same bytes at the place, and answered with what it
// holds there) is this node's only when that node is one an older listing
// left there. A node the table holds for its own changes keeps it.
bool NodeTable::claimable(Ino ino, const FileProviderItem& item) {
  const auto known = byId_.find(item.itemIdentifier().rawValue());
  if (known == byId_.end() || known->second == ino) return true;
  const Ino otherIno = known->second;
  Node& other = *nodes_.at(otherIno);
  if (other.heldHere()) return false;
  byId_.erase(known);
  other.id.clear();
  other.item.reset();
  unlinkFromParent(otherIno, other);
  dropIfUnused(otherIno);
  return true;
}

void NodeTable::waitForWork(Steady::time_point until, const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return woken_ || stop(); });
  woken_ = false;
}

void NodeTable::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.notify_all();
}

void NodeTable::retryNow() {
  std::lock_guard lock(mutex_);
  bool any = false;
  for (const Ino ino : pending_)
    if (Node* node = find(ino); node && node->failures > 0) {
      node->retryAt = {};
      any = true;
    }
  if (any) {
    woken_ = true;
    changed_.notify_all();
  }
}

bool NodeTable::idleLocked(bool writers) const {
  const auto now = Steady::now();
  for (const Ino ino : pending_) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) continue;
    const Node& node = *it->second;
    if (node.busy) return false;
    // One held back after a failure is not waited for; a new file's
    // moment before its first upload is.
    if ((node.failures == 0 || node.retryAt <= now) && changeOf(ino, node)) return false;
  }
  for (const auto& [ino, node] : nodes_)
    if (node->busy || (writers && node->writers > 0)) return false;
  return true;
}

void NodeTable::waitUntilIdle(bool writers) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return idleLocked(writers); });
}

bool NodeTable::owns(const fs::path& staged) {
  std::lock_guard lock(mutex_);
  return ownsLocked(staged);
}

bool NodeTable::ownsLocked(const fs::path& staged) const {
  for (const auto& [ino, node] : nodes_)
    if (node->writing == staged || node->closed == staged || node->sending == staged) return true;
  return false;
}

// ---- what an earlier host left ------------------------------------------------------

void NodeTable::adoptUnsent(const fs::path& staged, const DomainRegistry::UnsentNote& note) {
  std::lock_guard lock(mutex_);
  if (ownsLocked(staged)) return;
  std::error_code error;
  const auto changed = fs::last_write_time(staged, error);
  if (const auto known = note.id.empty() ? byId_.end() : byId_.find(note.id);
      known != byId_.end()) {
    Node& node = *nodes_.at(known->second);
    if (node.folder || !node.closed) return;  // not a file of this table's making
    // Two files for one item: the newer bytes win, whatever order they are found in.
    fs::path older = staged;
    if (changed > fs::last_write_time(*node.closed, error))
      older = *std::exchange(node.closed, staged);
    dropFile(older, node);
    log("dropped " + older.filename().string() + ": newer bytes of " + note.name + " wait too");
    return;
  }
  const Ino ino = nextIno_++;
  auto made = std::make_unique<Node>();
  Node& node = *made;
  nodes_[ino] = std::move(made);
  node.entry = entryName(note.name);
  node.id = note.id;
  if (!node.id.empty()) byId_[node.id] = ino;
  node.closed = staged;
  node.earlier = true;
  if (!error)
    node.written =
        std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(changed));
  node.waitingIn = note.parent;
  waiting_.emplace(note.parent, ino);
  if (const auto folder = byId_.find(note.parent); folder != byId_.end())
    placeWaiting(folder->second);
  pend(ino);
}

void NodeTable::placeWaiting(Ino folder) {
  const std::string id = nodes_.at(folder)->id;
  for (auto it = waiting_.lower_bound(id); it != waiting_.end() && it->first == id;) {
    const Ino ino = it->second;
    Node* node = find(ino);
    // Sent meanwhile, it is shown too: the folder's first listing may be
    // older than its upload.
    const bool sent = node && !node->heldHere();
    auto& children = nodes_.at(folder)->children;
    const auto taken = node ? children.find(node->entry) : children.end();
    // What the trov's listing shows under that name stands for a sent one.
    if (!node || node->parent != 0 || (sent && taken != children.end())) {
      it = waiting_.erase(it);
      if (node) node->waitingIn.clear();
      continue;
    }
    if (taken != children.end()) {
      // Written here since, it keeps the name; the trov's item gives way
      // while the bytes that wait are shown, as in a listing.
      if (nodes_.at(taken->second)->heldHere()) {
        ++it;
        continue;
      }
      detach(taken->second);
    }
    node->waitingIn.clear();
    place(ino, *node, folder, node->entry);
    it = waiting_.erase(it);
  }
}

void NodeTable::unwait(Ino ino, Node& node) {
  if (node.waitingIn.empty()) return;
  for (auto it = waiting_.lower_bound(node.waitingIn);
       it != waiting_.end() && it->first == node.waitingIn; ++it)
    if (it->second == ino) {
      waiting_.erase(it);
      break;
    }
  node.waitingIn.clear();
}

}  // namespace trov
