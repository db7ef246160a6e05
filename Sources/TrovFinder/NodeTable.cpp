#include "NodeTable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/TimingMarks.hpp"
#include "Platform/Uuid.hpp"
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

// Keeps a map of (count of ended changes, when) by id from growing: at each
// 1024th entry, what no listing can be older than goes.
template <class ByWhen>
void forgetPast(ByWhen& map, Steady::time_point now) {
  if (map.size() < 1024 || map.size() % 1024 != 0) return;
  std::erase_if(map, [&](const auto& entry) { return now - entry.second.second > kTouchedFor; });
}

// A failed change waits 1 s, then twice as long each time, at most a minute.
std::chrono::seconds backoff(int failures) {
  return std::chrono::seconds(std::min(60, 1 << std::min(failures - 1, 6)));
}

// The node's name in the trov, when it is an item there (or an earlier
// host's note said it).
std::optional<std::string> itemName(const NodeTable::Node& node) {
  if (node.item) return node.item->filename();
  if (!node.earlierName.empty()) return node.earlierName;
  return std::nullopt;
}

NodeTable::Place placeOf(const FileProviderItem& item) {
  return {item.parentItemIdentifier().rawValue(), item.filename()};
}

// How often a removed node looks for what its lost upload may yet land,
// and how many digests of lost uploads a node keeps.
constexpr int kLooks = 4;
constexpr std::size_t kSentKept = 8;

// How long an upload that ended without an answer may still land: the
// service may carry out a request whose answer never came (or one a killed
// host sent) a while later.
constexpr std::chrono::seconds kMayStillLand{5};

// How long a program's mkdir waits for the trov to give up the place it
// names (an item of this table on its way out of it, whose change may
// itself wait for a new file's moment and its upload).
constexpr std::chrono::minutes kKernelWait{1};

// More folders than any tree is deep: a walk up that goes further is in a
// loop (notes of an earlier host that name each other's items).
constexpr std::size_t kDeepest = 4096;

template <class Items, class Item>
bool holds(const Items& items, const Item& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

NodeTable::NodeTable(fs::path unsent, std::function<void(const std::string&)> log, NewFileHold hold,
                     std::chrono::milliseconds longWait)
    : unsent_(std::move(unsent)),
      log_(std::move(log)),
      newFileHold_(hold),
      longWait_(longWait),
      // Later than any note of an earlier host whose clock agreed; the
      // notes adopted raise it further.
      seq_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())) {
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
  node.folder = item->isFolder();
  nodes_[parent]->children[entry] = ino;
  setItem(ino, node, item);
  if (node.folder && waiting_.count(id)) placeWaiting(ino);
  return ino;
}

void NodeTable::unlinkFromParent(Ino ino, Node& node) {
  if (Node* parent = find(node.parent)) {
    auto& siblings = parent->children;
    if (auto it = siblings.find(node.entry); it != siblings.end() && it->second == ino)
      siblings.erase(it);
  }
  node.parent = 0;
}

void NodeTable::touch(const std::string& id) {
  if (id.empty()) return;
  const auto now = Steady::now();
  touched_[id] = {ended_, now};
  forgetPast(touched_, now);
}

void NodeTable::place(Ino ino, Node& node, Ino parent, const std::string& entry) {
  unlinkFromParent(ino, node);
  node.parent = parent;
  node.entry = entry;
  nodes_.at(parent)->children[entry] = ino;
  track(ino, node);
}

// The trov binned the node's item: the table forgets it, and it leaves once
// the kernel has too.
void NodeTable::binned(Ino ino, Node& node) {
  if (const auto known = byId_.find(node.id); known != byId_.end() && known->second == ino)
    byId_.erase(known);
  forgetItem(ino, node);
  node.sent.clear();
  node.begun.clear();
  node.lookAt.reset();
  node.removed = true;
  dropLocal(node);
  unlinkFromParent(ino, node);
  track(ino, node);
  noteNode(node);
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
  Node& node = *it->second;
  // One that waits for its folder is shown there once the table meets it,
  // whatever that folder's first listing (older than its upload) lacks.
  if (node.lookups > 0 || node.parent != 0 || node.busy || node.writers > 0 ||
      node.hasLocalBytes() || (node.removed && (!node.id.empty() || changeOf(ino, node))) ||
      (!node.removed && !node.waitingIn.empty()))
    return;
  if (!node.id.empty())
    if (const auto known = byId_.find(node.id); known != byId_.end() && known->second == ino)
      byId_.erase(known);
  if (node.changeNoted) DomainRegistry::removeChangeNote(unsent_, node.key);
  if (const auto key = keys_.find(node.key); key != keys_.end() && key->second == ino)
    keys_.erase(key);
  heldInTrov_.file(ino, {});
  unwait(ino, *it->second);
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
  if (node.noteStands) *node.noteStands = false;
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
  // A first page another listing (made for the table's own use) sent
  // ahead is as old as that listing, and is handed out once.
  const auto aheadAsOf = [&](const std::string& id, std::uint64_t older) {
    if (const auto ahead = pagedAhead_.find(id); ahead != pagedAhead_.end()) {
      if (Steady::now() - ahead->second.second < kTouchedFor)
        older = std::min(older, ahead->second.first);
      pagedAhead_.erase(ahead);
    }
    return older;
  };
  const std::uint64_t since =
      aheadAsOf(node->id, std::min(taken, std::exchange(node->pagedAsOf, kNever)));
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
  // An item an earlier host's note left to rename or move is known by its
  // identifier alone: the trov's record gives it its size and versions (it
  // would show empty until its change is carried out), and the table's
  // place for it stands.
  if (!stale)
    for (const auto& [id, item] : byId)
      if (const auto known = byId_.find(id); known != byId_.end()) {
        Node& held = *nodes_.at(known->second);
        if (!held.item && !held.removed && !held.hasLocalBytes() && !held.busy)
          setItem(known->second, held, item);
      }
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
    if (!child.folder) continue;
    // Its first page may be older still: one another listing sent ahead.
    child.pagedAsOf = aheadAsOf(childId, taken);
  }
  nodes_[folder]->listed = !stale;
}

std::uint64_t NodeTable::changesEnded() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void NodeTable::pagesSentAhead(const std::vector<std::string>& folderIds, std::uint64_t asOf) {
  std::lock_guard lock(mutex_);
  const auto now = Steady::now();
  for (const auto& id : folderIds) {
    auto& ahead = pagedAhead_[id];
    ahead = {ahead.second == Steady::time_point{} ? asOf : std::min(ahead.first, asOf), now};
  }
  forgetPast(pagedAhead_, now);
}

NodeTable::FolderMaking NodeTable::startFolder(Ino parent, const std::string& entry) {
  std::unique_lock lock(mutex_);
  // What holds the place may wait on a trov out of reach: the call is
  // answered as one the trov could not carry out.
  const auto giveUpAt = Steady::now() + kKernelWait;
  for (;;) {
    if (waitsEnded_ || Steady::now() >= giveUpAt) return refused<FolderMaking>(EIO);
    const Node* folder = find(parent);
    if (!folder || folder->id.empty()) return refused<FolderMaking>(ENOENT);
    if (!folder->folder) return refused<FolderMaking>(ENOTDIR);
    if (folder->children.count(entry)) return refused<FolderMaking>(EEXIST);
    Hold hold;
    hold.reads = foldersAbove(parent);
    if (parent != root) hold.reads.push_back(parent);
    if (!heldThereInTrov(parent, trovName(entry), 0) && !clashes(hold)) {
      FolderMaking making;
      making.places = take(std::move(hold));
      return making;
    }
    changed_.wait_until(lock, giveUpAt);
  }
}

NodeTable::Ino NodeTable::madeFolder(const FolderMaking& making, const FileProviderItemPtr& item,
                                     Ino parent, const std::string& entry) {
  std::lock_guard lock(mutex_);
  release(making.places);
  // Ended, answered or not: a listing asked before it (a first page sent
  // ahead) may lack a folder the trov made, and is asked again.
  ++ended_;
  if (!item || !find(parent)) return 0;
  const Ino made = adoptNewFolderLocked(item, parent, entry);
  // A program's folder, also should the trov make it again for a late upload.
  if (made) landings_.madeHere(item->itemIdentifier().rawValue());
  return made;
}

NodeTable::Ino NodeTable::adoptNewFolderLocked(const FileProviderItemPtr& item, Ino parent,
                                               const std::string& entry) {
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

NodeTable::Ino NodeTable::heldThereInTrov(Ino folder, const std::string& name, Ino except) const {
  const auto it = nodes_.find(folder);
  if (it == nodes_.end() || it->second->id.empty()) return 0;
  const Place slot{it->second->id, name};
  const auto* there = heldInTrov_.at(slot);
  if (!there) return 0;
  for (const Ino ino : *there) {
    if (ino == except) continue;
    const auto n = nodes_.find(ino);
    if (n == nodes_.end()) continue;
    const Node& node = *n->second;
    // One whose change failed and waits to go again is not waited for.
    if ((!node.removed && node.moves == node.movesDone) || (!node.busy && node.failures > 0))
      continue;
    // Held there, or on its way there: a first upload still running.
    if (node.id.empty() ? node.busy && node.sendingTo == slot : node.item && node.trovAt == slot)
      return ino;
  }
  return 0;
}

std::optional<NodeTable::Ino> NodeTable::revive(Ino parent, const std::string& entry) {
  std::lock_guard lock(mutex_);
  Node* folder = find(parent);
  if (!folder || folder->id.empty() || folder->children.count(entry)) return std::nullopt;
  // The lowest of the removed folders the trov still holds in it.
  Ino ino = 0;
  for (auto at = heldInTrov_.byPlace.lower_bound({folder->id, ""});
       at != heldInTrov_.byPlace.end() && at->first.first == folder->id; ++at)
    for (const Ino held : at->second) {
      const Node* node = find(held);
      if (node && node->folder && node->removed && !node->busy && !node->id.empty() &&
          node->entry == entry && node->children.empty() && node->trovAt == at->first &&
          (!ino || held < ino))
        ino = held;
    }
  if (Node* node = find(ino)) {
    node->removed = false;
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
    st.st_nlink = node.parent == 0 && ino != root ? 0 : 2;  // 0: removed, still open
  } else {
    st.st_mode = S_IFREG | (writable ? 0644 : 0444);
    st.st_nlink = node.parent == 0 ? 0 : 1;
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
  if (landedLate(item, out)) return;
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
  setItem(known->second, node, item);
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
  node->noteStands = std::make_shared<std::atomic<bool>>(false);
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

std::shared_ptr<std::atomic<bool>> NodeTable::writersNote(Ino ino) {
  std::lock_guard lock(mutex_);
  const Node* node = find(ino);
  return node ? node->noteStands : nullptr;
}

void NodeTable::markDirty(Ino ino) {
  std::lock_guard lock(mutex_);
  Node* node = find(ino);
  if (!node) return;
  node->dirty = true;
  node->written = std::chrono::system_clock::now();
  // Bytes written after a close noted the file: the note no longer stands
  // for closed bytes. The closed ones before it (if any) stand again.
  if (node->writing && std::exchange(node->writingNoted, false)) {
    std::error_code error;
    fs::remove(fs::path(*node->writing) += ".json", error);
    if (node->noteStands) *node->noteStands = false;
    if (!node->closed) noteNode(*node);  // a closed file's note is as current
  }
}

void NodeTable::hashBeforeClose(Ino ino) {
  std::shared_ptr<RunningDigest> digest;
  fs::path file;
  {
    std::lock_guard lock(mutex_);
    const Node* node = find(ino);
    if (!node || node->writers != 1 || !node->writing || !node->dirty || !node->digest) return;
    digest = node->digest;
    file = *node->writing;
  }
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (!error) digest->digestOf(size);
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
    node->noteStands.reset();
    dropIfUnused(ino);
    return false;
  }
  timingMark("host: last writer closed");
  const auto older = std::exchange(node->closed, std::exchange(node->writing, std::nullopt));
  node->writingNoted = false;
  node->noteStands.reset();
  node->earlier = false;
  node->dirty = false;
  node->written = std::chrono::system_clock::now();
  // Vouched before the note: a send never starts without it.
  const auto size = fs::file_size(*node->closed, error);
  if (digest && !error)
    if (const auto sha256 = digest->digestOf(size)) {
      timingMark("host: digest taken");
      TrovUploader::vouch(*node->closed, *sha256);
      timingMark("host: vouched");
    }
  // Noted again, now to last through a crash of the computer too (flushed
  // in a moment, away from the lock): the close did not wait for that.
  noteNode(*node);
  timingMark("host: vouched and noted");
  dropFile(older, *node);  // superseded; an upload still reading it removes it when done
  readyToSend(ino, *node);
  return true;
}

// A new file waits a moment before its first upload: most files that are
// renamed or removed right after writing (a download's ".part", rsync's
// temporary names, a program's scratch files) then never reach the trov
// under a name nobody kept. A large one's upload begins at once and only
// its landing waits. New bytes deserve a try of their own, whatever failed
// before.
void NodeTable::readyToSend(Ino ino, Node& node) {
  std::error_code error;
  const auto size = fs::file_size(*node.closed, error);
  letGo(node);
  node.failures = 0;
  node.retryAt = node.heldUntil = Steady::time_point{};
  if (node.id.empty())
    (!error && size >= newFileHold_.sendWhileHeldFrom ? node.heldUntil : node.retryAt) =
        Steady::now() + newFileHold_.length;
  pend(ino);
}

void NodeTable::keepClosed(Ino ino, const fs::path& open, const fs::path& kept) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  Node* node = find(ino);
  if (!node || node->writing != open || !node->writingNoted || node->removed) {
    fs::remove(kept, error);  // written again meanwhile: that close was not the last
    return;
  }
  const auto older = std::exchange(node->closed, kept);
  node->earlier = false;
  node->writingNoted = false;
  // The kept bytes' note is later than the open file's, which goes after it.
  noteNode(*node);
  fs::remove(fs::path(open) += ".json", error);
  if (node->noteStands) *node->noteStands = false;
  dropFile(older, *node);
  readyToSend(ino, *node);
}

void NodeTable::noteWritten(Ino ino) {
  std::lock_guard lock(mutex_);
  Node* node = find(ino);
  if (!node || !node->writing || node->writingNoted || node->removed || !node->dirty) return;
  // Set before the note is written: a write that finds it unset was made
  // before the close, and the note stands for it too.
  if (node->noteStands) *node->noteStands = true;
  node->writingNoted = true;
  // Its note is later than the closed file's, which the next start then
  // passes over; that one stays until the last writer closes, in case a
  // write takes this note back.
  noteNode(*node, true);
}

std::optional<fs::path> NodeTable::localBytes(Ino ino) {
  std::lock_guard lock(mutex_);
  const Node* node = find(ino);
  if (!node) return std::nullopt;
  return node->writing ? node->writing : node->closed;
}

// ---- notes ---------------------------------------------------------------------------

std::optional<NodeTable::Place> NodeTable::intended(const Node& node) const {
  if (node.removed) return std::nullopt;
  std::string parentId = node.waitingIn;
  if (const auto parent = nodes_.find(node.parent); parent != nodes_.end())
    parentId = parent->second->id;
  if (parentId.empty()) return std::nullopt;
  return Place{parentId, trovName(node.entry, itemName(node))};
}

bool NodeTable::owesTrov(const Node& node) const {
  if (node.removed) return !node.id.empty() || (!node.sent.empty() && node.trovAt);
  return !node.id.empty() && (node.moves != node.movesDone || node.lookAt);
}

DomainRegistry::UnsentNote NodeTable::noteOf(const Node& node) const {
  DomainRegistry::UnsentNote note;
  if (const auto place = intended(node)) {
    std::tie(note.parent, note.name) = *place;
  } else if (node.trovAt) {
    std::tie(note.parent, note.name) = *node.trovAt;
  } else {
    note.parent = node.waitingIn;
    note.name = trovName(node.entry, itemName(node));
  }
  note.id = node.id;
  if (node.item && node.item->itemVersion()) {
    note.contentVersion = node.item->itemVersion()->contentVersion;
    note.metadataVersion = node.item->itemVersion()->metadataVersion;
  }
  note.removed = node.removed;
  note.folder = node.folder;
  if (node.trovAt) std::tie(note.atParent, note.atName) = *node.trovAt;
  // Its running change may move it in the trov before the next note.
  note.moving = node.busy && !node.id.empty();
  note.sent = node.sent;
  for (const auto& upload : node.begun)
    if (holds(node.sent, upload.sha256)) note.begun.push_back(upload);
  note.ifEmpty = node.ifEmpty;
  // Until the item it replaces has gone to the bin, while it still goes
  // to that item's place.
  if (const auto replaced = nodes_.find(node.replaced);
      replaced != nodes_.end() && replaced->second->removed && !replaced->second->id.empty() &&
      replaced->second->trovAt == intended(node))
    note.replaces = replaced->second->id;
  return note;
}

// A host killed before a staged file's note was written leaves a file that
// its next start drops. The closed file's note lasts through a crash of the
// computer once the flusher has had it (a moment later; before a first
// upload begins); the notes a program's call waits for (an open file's,
// one without bytes) through the host's death.
void NodeTable::noteNode(Node& node, bool openOnly) {
  noteAs(node, noteOf(node), owesTrov(node), openOnly);
}

void NodeTable::noteAs(Node& node, DomainRegistry::UnsentNote note, bool change, bool openOnly) {
  const bool closed = node.closed && !node.removed;
  const bool open = node.writing && node.writingNoted && !node.removed;
  change = change && !closed && !open;
  if (!closed && !open && !change) {
    if (std::exchange(node.changeNoted, false)) DomainRegistry::removeChangeNote(unsent_, node.key);
    return;
  }
  if (node.key.empty()) node.key = Uuid::random().uuidString();
  note.key = node.key;
  const auto write = [&](const std::function<void()>& writing, const std::string& what) {
    note.seq = ++seq_;
    try {
      writing();
    } catch (const std::exception& error) {
      log("could not note where " + what + " goes: " + error.what());
    }
  };
  // The open file's note is later than the closed one's: it stands for newer bytes.
  // The closed one is flushed to the disk away from the lock (see NoteFlusher).
  if (closed && !openOnly)
    write(
        [&] {
          DomainRegistry::writeNote(*node.closed, note, Lasting::throughProcessDeath);
          flusher_.add(fs::path(*node.closed) += ".json");
        },
        node.closed->string());
  if (open)
    write([&] { DomainRegistry::writeNote(*node.writing, note, Lasting::throughProcessDeath); },
          node.writing->string());
  if (change) {
    write([&] { DomainRegistry::writeChangeNote(unsent_, note); }, note.name);
    node.changeNoted = true;
  } else if (std::exchange(node.changeNoted, false)) {
    DomainRegistry::removeChangeNote(unsent_, node.key);
  }
}

void NodeTable::setItem(Ino ino, Node& node, const FileProviderItemPtr& item) {
  node.item = item;
  if (!item) return;
  node.trovAt = placeOf(*item);
  track(ino, node);
}

void NodeTable::forgetItem(Ino ino, Node& node) {
  node.lookFirst = false;
  node.id.clear();
  node.item.reset();
  node.trovAt.reset();
  track(ino, node);
}

void NodeTable::HeldInTrov::file(Ino ino, std::vector<Place> places) {
  const auto filed = byNode.find(ino);
  if (filed == byNode.end() && places.empty()) return;
  if (filed != byNode.end()) {
    if (filed->second == places) return;
    for (const Place& was : filed->second) {
      const auto at = byPlace.find(was);
      if (at == byPlace.end()) continue;
      at->second.erase(ino);
      if (at->second.empty()) byPlace.erase(at);
    }
  }
  if (places.empty()) {
    byNode.erase(filed);
    return;
  }
  for (const Place& place : places) byPlace[place].insert(ino);
  byNode[ino] = std::move(places);
}

const std::set<NodeTable::Ino>* NodeTable::HeldInTrov::at(const Place& slot) const {
  const auto it = byPlace.find(slot);
  return it == byPlace.end() ? nullptr : &it->second;
}

void NodeTable::track(Ino ino, const Node& node) {
  const auto here = intended(node);
  std::vector<Place> held;
  if (node.trovAt && here != node.trovAt) held.push_back(*node.trovAt);
  if (node.sendingTo && here != node.sendingTo && node.sendingTo != node.trovAt)
    held.push_back(*node.sendingTo);
  heldInTrov_.file(ino, std::move(held));
}

std::optional<NodeTable::Ino> NodeTable::leaving(const Place& slot, Ino by) const {
  const auto* there = heldInTrov_.at(slot);
  if (!there) return std::nullopt;
  for (const Ino ino : *there) {
    const auto it = nodes_.find(ino);
    if (ino == by || it == nodes_.end()) continue;
    const Node& node = *it->second;
    if (node.trovAt == slot && intended(node) != node.trovAt) return ino;
  }
  return std::nullopt;
}

NodeTable::Ino NodeTable::claimHolder(Ino ino, const Place& slot) const {
  // Who waits for whom: the holder's own next change may wait for another
  // holder, and so on. A ring of them (names swapped around through
  // renames the trov has yet to follow) lets its lowest node go first,
  // under a numbered name that it leaves once its name is free. Rings
  // through other waits are broken in nextChange.
  const auto first = leaving(slot, ino);
  if (!first) return 0;
  std::vector<Ino> ring{ino};
  Place wanted = slot;
  for (int hop = 0; hop < 16; ++hop) {
    const auto holder = hop == 0 ? first : leaving(wanted, ring.back());
    if (!holder) return *first;
    if (*holder == ino) return ino != *std::min_element(ring.begin(), ring.end()) ? *first : 0;
    if (std::find(ring.begin(), ring.end(), *holder) != ring.end()) return *first;
    const Node& node = *nodes_.at(*holder);
    const auto next = intended(node);
    if (!next || node.busy) return *first;  // its bin, or its running change, frees the place
    ring.push_back(*holder);
    wanted = *next;
  }
  return *first;
}

NodeTable::Ino NodeTable::addRemoved(const std::string& id, const FileProviderItemPtr& item,
                                     const std::optional<Place>& at,
                                     const std::vector<std::string>& sent, bool lookFirst) {
  const Ino ino = nextIno_++;
  Node& node = *(nodes_[ino] = std::make_unique<Node>());
  node.removed = true;
  node.id = id;
  if (!id.empty()) byId_[id] = ino;
  node.trovAt = at;
  node.sent = sent;
  node.lookFirst = lookFirst && at;
  setItem(ino, node, item);
  track(ino, node);
  noteNode(node);
  pend(ino);
  return ino;
}

void NodeTable::leaveBehind(const Node& node) {
  if (!node.sent.empty() && node.trovAt && node.id.empty())
    addRemoved("", nullptr, node.trovAt, node.sent);
}

// ---- renames and removals -----------------------------------------------------------

NodeTable::Renaming NodeTable::startRename(Ino parent, const std::string& entry, Ino newParent,
                                           const std::string& newEntry, bool noReplace) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Renaming plan;
    std::optional<Ino> overwritten;  // a file not yet in the trov the source replaces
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
    if (source.folder && wouldLoop(plan.source, newParent))
      return refused<Renaming>(EINVAL);  // into itself
    const std::string newName = trovName(newEntry, itemName(source));
    // What the trov's rename holds: the folders above the source where it
    // is and where it goes, and the source's place (and a target's).
    Hold hold;
    hold.reads = foldersAbove(plan.source);
    for (const Ino up : foldersAbove(newParent))
      if (!holds(hold.reads, up)) hold.reads.push_back(up);
    if (newParent != root && !holds(hold.reads, newParent)) hold.reads.push_back(newParent);
    hold.moves.push_back(plan.source);
    // Whether the trov renames the source now, on the caller's thread: it
    // has an item there and no change of its own to come, nothing in flight
    // holds what the rename names, its new place is free in the trov, and
    // what is to go first (a bin below it) has gone.
    const auto goesNow = [&] {
      return !source.id.empty() && !source.busy && source.moves == source.movesDone &&
             !clashes(hold) && !claimHolder(plan.source, {into->id, newName}) &&
             !trovHoldsWithin(newParent, plan.source) &&
             !(source.folder && binBelowFirst(plan.source));
    };
    const auto claim = [&] {
      source.busy = true;
      plan.sync = true;
      plan.id = source.id;
      plan.item = source.item;
      plan.newName = newName;
      plan.newParentId = into->id;
      plan.newParent = newParent;
      plan.newEntry = newEntry;
      plan.places = take(hold);
    };
    // Noted as done before the trov is asked: a move and a rename are two
    // calls, and a folder's changes below it go after it. A host that dies
    // midway has the next start finish it; a refusal notes it as it was.
    const auto noteDone = [&](const std::string& replaces) {
      auto done = noteOf(source);
      done.parent = plan.newParentId;
      done.name = plan.newName;
      done.replaces = replaces;
      noteAs(source, done, true);
    };
    if (plan.target) {
      Node& target = *nodes_[*plan.target];
      if (source.folder && !target.folder) return refused<Renaming>(ENOTDIR);
      if (!source.folder && target.folder) return refused<Renaming>(EISDIR);
      if (target.folder && !target.children.empty()) return refused<Renaming>(ENOTEMPTY);
      if (!target.id.empty()) {
        if (source.id.empty()) {
          // A new file saved over an existing one (a safe save, git's
          // lock files): the new bytes become the existing item's next
          // contents, so the trov keeps one item and nothing is binned.
          // One change at a time for both: the running ones end first.
          if (source.busy || target.busy) {
            if (waitsEnded_) return refused<Renaming>(EIO);
            letGo(source);
            changed_.wait(lock);
            continue;
          }
          // What a lost upload of the new file may yet land is binned.
          leaveBehind(source);
          source.sent.clear();
          source.id = std::exchange(target.id, std::string());
          source.item = std::exchange(target.item, nullptr);
          source.trovAt = std::exchange(target.trovAt, std::nullopt);
          byId_[source.id] = plan.source;
          place(plan.source, source, newParent, newEntry);
          source.movesDone = source.moves;
          if (source.trovAt && intended(source) != source.trovAt) ++source.moves;
          noteNode(source);  // before the target's notes go: the later note stands
          target.removed = true;
          dropLocal(target);
          unlinkFromParent(*plan.target, target);
          track(*plan.target, target);
          noteNode(target);
          dropIfUnused(*plan.target);
          pend(plan.source);
          plan.target.reset();
          return plan;
        }
        // Over an item of the trov: the target goes to the bin, and then
        // the source takes its name; never a numbered name between.
        source.replaced = *plan.target;
        for (const Ino up : foldersAbove(*plan.target))
          if (!holds(hold.reads, up)) hold.reads.push_back(up);
        hold.moves.push_back(*plan.target);
        if (!target.busy && !(target.folder && stillLeaving(*plan.target)) && goesNow()) {
          target.busy = true;
          claim();
          plan.targetId = target.id;
          plan.targetItem = target.item;
          // The source's note names the target: one note stands for both.
          noteDone(target.id);
          auto binning = noteOf(target);
          binning.removed = true;
          noteAs(target, binning, true);
          return plan;
        }
        // Else the table does both now; the trov bins the target once
        // nothing holds it, and renames the source into its place after.
      }
      // Over a file not yet in the trov: it is dropped and never lands (or
      // is binned as soon as its running upload lands, and the source
      // waits for that). The trov follows the source later, so that its
      // notes say where it is before the target's go.
      letGo(target);
      target.removed = true;
      track(*plan.target, target);
      unlinkFromParent(*plan.target, target);
      overwritten = plan.target;
      plan.target.reset();
    }
    if (!overwritten && goesNow()) {
      claim();
      const bool twoCalls = source.item &&
                            source.item->parentItemIdentifier().rawValue() != plan.newParentId &&
                            source.item->filename() != plan.newName;
      if (twoCalls || source.folder) noteDone("");
      return plan;
    }
    // Not in the trov yet, busy, a folder with changes running below it, or
    // in a folder whose place is changing: the table moves it now and the
    // trov follows once the running changes have ended (at once, for an
    // upload still holding it: that one lands nothing). Uploads below a
    // folder run on and land where they began; the folder follows them.
    letGo(source);
    if (!source.id.empty() || source.busy) ++source.moves;
    place(plan.source, source, newParent, newEntry);
    noteNode(source);  // naming what it replaces: before the target's notes
    if (overwritten) {
      Node& target = *nodes_.at(*overwritten);
      noteNode(target);
      dropLocal(target);
      pend(*overwritten);
      dropIfUnused(*overwritten);
    }
    pend(plan.source);
    return plan;
  }
}

void NodeTable::renamed(const Renaming& plan, const FileProviderItemPtr& item, bool targetBinned) {
  std::lock_guard lock(mutex_);
  release(plan.places);
  ++ended_;
  touch(plan.id);
  touch(plan.targetId);
  Node* source = find(plan.source);
  Node* target = plan.target ? find(*plan.target) : nullptr;
  if (target) {
    target->busy = false;
    if (targetBinned)
      binned(*plan.target, *target);
    else
      noteNode(*target);  // as it was
  }
  if (source) {
    source->busy = false;
    if (plan.target && !targetBinned) source->replaced = 0;  // the target stays
    if (item) setItem(plan.source, *source, item);
    if (find(plan.newParent)) {
      if (item) {
        // The trov holds it under the new name: the table follows.
        place(plan.source, *source, plan.newParent, plan.newEntry);
        if (item->filename() != plan.newName)
          numbered(plan.source, *source, {plan.newParentId, plan.newName});
      } else if (targetBinned) {
        // The target is in the bin: the source takes its place here now,
        // and in the trov once a rename goes through.
        ++source->moves;
        place(plan.source, *source, plan.newParent, plan.newEntry);
      }
    }
    noteNode(*source);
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
    forgetItem(plan.ino, node);
  }
  // A folder whose removed files are still being sent is binned after them:
  // an upload names its folder's path, and would bring the folder back. One
  // the trov still holds items in that go elsewhere is binned once they have
  // moved out. An item whose folder's place in the trov is changing now is
  // binned after that change too: the bin names its path.
  if (!node.id.empty() && !node.busy) {
    Hold hold{foldersAbove(plan.ino), {plan.ino}};
    if (!clashes(hold) && !(folder && stillLeaving(plan.ino))) {
      node.busy = true;
      plan.sync = true;
      plan.id = node.id;
      if (node.item && node.item->itemVersion()) plan.version = *node.item->itemVersion();
      plan.places = take(std::move(hold));
      return plan;
    }
  }
  // Never sent: dropped here and never lands. Its first upload running:
  // binned as soon as it lands. Writers still open keep their descriptor;
  // what they write is dropped at their close. A folder: binned once the
  // changes below it have ended.
  // Noted before it is answered, and before its files' notes go.
  letGo(node);
  node.removed = true;
  track(plan.ino, node);
  noteNode(node);
  dropLocal(node);
  unlinkFromParent(plan.ino, node);
  pend(plan.ino);
  dropIfUnused(plan.ino);
  return plan;
}

void NodeTable::removed(const Removal& plan, bool wasBinned) {
  std::lock_guard lock(mutex_);
  release(plan.places);
  ++ended_;
  touch(plan.id);
  Node* node = find(plan.ino);
  if (!node) return;
  node->busy = false;
  if (wasBinned) binned(plan.ino, *node);
  changed_.notify_all();
}

// ---- the places changes in flight hold ----------------------------------------------

NodeTable::Ino NodeTable::inoOfId(const std::string& id) const {
  if (id.empty()) return 0;
  const auto it = byId_.find(id);
  return it == byId_.end() ? 0 : it->second;
}

std::vector<NodeTable::Ino> NodeTable::foldersAbove(Ino ino) const {
  std::vector<Ino> above;
  std::vector<Ino> toSee{ino};
  while (!toSee.empty() && above.size() < kDeepest) {
    const auto it = nodes_.find(toSee.back());
    toSee.pop_back();
    if (it == nodes_.end()) continue;
    const Node& node = *it->second;
    const Ino shown = node.parent ? node.parent : inoOfId(node.waitingIn);
    const Ino held = node.trovAt ? inoOfId(node.trovAt->first) : 0;
    for (const Ino up : {shown, held})
      if (up && up != root && up != ino && !holds(above, up)) {
        above.push_back(up);
        toSee.push_back(up);
      }
  }
  return above;
}

NodeTable::Hold NodeTable::holdOf(const Change& change) const {
  Hold hold;
  hold.of = change.ino;
  // A look lists a folder by its identifier: no path.
  if (change.kind == Change::Kind::find) return hold;
  hold.reads = foldersAbove(change.ino);
  if (change.kind == Change::Kind::rename || change.kind == Change::Kind::bin)
    hold.moves.push_back(change.ino);
  return hold;
}

NodeTable::Ino NodeTable::holderOf(Ino place, bool reads) const {
  for (const auto& [taken, held] : holds_)
    if (holds(reads ? held.reads : held.moves, place)) return held.of;
  return 0;
}

NodeTable::Wait NodeTable::clashOf(const Hold& hold, Steady::time_point now) const {
  for (const Ino folder : hold.reads)
    if (movers_.count(folder))
      return {.what = Wait::moving, .on = holderOf(folder, false), .place = folder};
  if (!hold.moves.empty() && quietUntil_ > now) return {.what = Wait::quiet, .until = quietUntil_};
  for (const Ino item : hold.moves) {
    if (movers_.count(item))
      return {.what = Wait::moving, .on = holderOf(item, false), .place = item};
    // A folder waits for the changes under way below it.
    if (readers_.count(item))
      return {.what = Wait::below, .on = holderOf(item, true), .place = item};
    // An upload that may still land names the paths it began with.
    for (const Ino ino : landing_) {
      const auto it = nodes_.find(ino);
      if (it == nodes_.end() || it->second->landsUntil <= now) continue;
      if (ino != item && !holds(foldersAbove(ino), item)) continue;
      return {.what = Wait::landing, .on = ino, .until = it->second->landsUntil};
    }
  }
  return {};
}

std::uint64_t NodeTable::take(Hold hold) {
  for (const Ino folder : hold.reads) ++readers_[folder];
  for (const Ino item : hold.moves) ++movers_[item];
  holds_[++lastHold_] = std::move(hold);
  return lastHold_;
}

void NodeTable::release(std::uint64_t places) {
  const auto it = holds_.find(places);
  if (it == holds_.end()) return;
  const auto drop = [](std::map<Ino, int>& counts, Ino ino) {
    if (const auto c = counts.find(ino); c != counts.end() && --c->second <= 0) counts.erase(c);
  };
  for (const Ino folder : it->second.reads) drop(readers_, folder);
  for (const Ino item : it->second.moves) drop(movers_, item);
  holds_.erase(it);
  // What waited for these places may go.
  woken_ = true;
  changed_.notify_all();
}

bool NodeTable::trovHoldsWithin(Ino ino, Ino folder) const {
  const auto it = nodes_.find(ino);
  std::optional<Place> at = it == nodes_.end() ? std::nullopt : it->second->trovAt;
  for (std::size_t hops = 0; at && hops < kDeepest; ++hops) {
    const Ino up = inoOfId(at->first);
    if (up == folder) return true;
    if (!up || up == root) return false;
    at = nodes_.at(up)->trovAt;
  }
  return false;
}

NodeTable::Ino NodeTable::stillLeaving(Ino folder) const {
  for (const auto& [ino, places] : heldInTrov_.byNode) {
    const auto it = nodes_.find(ino);
    if (ino != folder && it != nodes_.end() && !it->second->removed && it->second->trovAt &&
        holds(places, *it->second->trovAt) && trovHoldsWithin(ino, folder))
      return ino;
  }
  return 0;
}

NodeTable::Ino NodeTable::waitsFor(const Change& change) const {
  const Node& node = *nodes_.at(change.ino);
  const Place slot{change.parentId, change.name};
  const bool breaks = ringBroken_.count(change.ino) > 0;
  switch (change.kind) {
    case Change::Kind::upload:
      // A new file goes in only once the trov no longer holds, at its
      // place, an item this table is moving away or binning: it would be
      // taken for that item, or given a numbered name beside it.
      if (!change.id.empty() || breaks) return 0;
      if (const Ino there = heldThereInTrov(node.parent, change.name, change.ino)) return there;
      return claimHolder(change.ino, slot);
    case Change::Kind::rename: {
      // Into a place the trov still gives another node of the table that
      // is leaving it: after that one. Into a folder the trov still holds
      // below the node: after that folder has moved out.
      const Ino into = inoOfId(change.parentId);
      if (into == change.ino) return change.ino;
      if (trovHoldsWithin(into, change.ino)) return into;
      return breaks ? 0 : claimHolder(change.ino, slot);
    }
    case Change::Kind::bin:
      // A bin takes all the trov holds below: what is to go elsewhere goes first.
      return node.folder ? stillLeaving(change.ino) : 0;
    case Change::Kind::find:
      return 0;
  }
  return 0;
}

NodeTable::Ino NodeTable::binBelowFirst(Ino folder) const {
  const auto now = Steady::now();
  for (const auto& [ino, places] : heldInTrov_.byNode) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) continue;
    const Node& node = *it->second;
    if (!node.removed || node.id.empty() || node.busy || node.retryAt > now ||
        !trovHoldsWithin(ino, folder))
      continue;
    if (const auto change = changeOf(ino, node); change && !waitsFor(*change)) return ino;
  }
  return 0;
}

bool NodeTable::placeReady(Ino folder, std::map<Ino, bool>& memo) const {
  if (const auto known = memo.find(folder); known != memo.end()) return known->second;
  memo[folder] = false;
  const auto it = nodes_.find(folder);
  if (it == nodes_.end()) return false;
  const Node& node = *it->second;
  // One that failed and waits out its pause holds nothing back.
  if (node.busy || node.retryAt > Steady::now() || !pending_.count(folder)) return false;
  const auto change = changeOf(folder, node);
  const bool go =
      change && (change->kind == Change::Kind::rename || change->kind == Change::Kind::bin) &&
      !waitsFor(*change) && !(change->kind == Change::Kind::rename && binBelowFirst(folder));
  return memo[folder] = go;
}

NodeTable::Wait NodeTable::waitOf(const Change& change, const Hold& hold, Look& look) const {
  const Node& node = *nodes_.at(change.ino);
  // A failure's pause, or a new file's moment before its first upload.
  if (node.retryAt > look.now)
    return {.what = node.failures > 0 ? Wait::retry : Wait::moment, .until = node.retryAt};
  // An earlier upload of the node that may still land goes first: a look
  // for it would miss it, and new bytes would land before old ones.
  const bool sends = change.kind == Change::Kind::upload || change.kind == Change::Kind::find;
  if (sends && node.landsUntil > look.now)
    return {.what = Wait::landing, .on = change.ino, .until = node.landsUntil};
  if (const Wait clash = clashOf(hold, look.now)) return clash;
  const auto on = [](Ino holder) { return Wait{.what = Wait::change, .on = holder}; };
  if (const Ino holder = waitsFor(change)) return on(holder);
  // What a ring of waits let go first waits for nothing more of its order.
  if (ringBroken_.count(change.ino)) return {};
  // A change naming a folder's path goes after that folder's place change,
  // once that one is ready; a folder's rename after a bin below it.
  for (const Ino folder : hold.reads)
    if (placeReady(folder, look.ready)) return on(folder);
  if (change.kind == Change::Kind::rename && node.folder)
    if (const Ino bin = binBelowFirst(change.ino)) return on(bin);
  if (change.kind == Change::Kind::upload)
    if (const Ino folder = folderMoveAbove(node, look.earlierMoves)) return on(folder);
  return {};
}

bool NodeTable::wouldLoop(Ino ino, Ino folder) const {
  for (std::size_t hops = 0; folder && hops < kDeepest; ++hops) {
    if (folder == ino) return true;
    const auto it = nodes_.find(folder);
    if (it == nodes_.end()) return false;
    folder = it->second->parent;
  }
  return folder != 0;
}

Steady::time_point NodeTable::earlierHostDied() {
  std::lock_guard lock(mutex_);
  return quietUntil_ = Steady::now() + kMayStillLand;
}

void NodeTable::mayStillLand(Ino ino, Node& node) {
  node.landsUntil = Steady::now() + kMayStillLand;
  landing_.insert(ino);
}

// ---- the changes for the trov -------------------------------------------------------

void NodeTable::letGo(Node& node) {
  if (node.hold && node.hold->letGo()) log("stopped sending " + node.entry + ": it changed first");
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
  // A first upload whose answer never came may have made the item, or may
  // yet: it is looked for before anything else is done with the node.
  const auto lookFor = [&](const Place& slot) {
    change.kind = Change::Kind::find;
    std::tie(change.parentId, change.name) = slot;
    return change;
  };
  const bool lost = node.id.empty() && !node.sent.empty() && node.trovAt;
  if (node.removed) {
    if (node.lookFirst) return node.trovAt ? std::optional(lookFor(*node.trovAt)) : std::nullopt;
    if (!node.id.empty()) {
      change.kind = Change::Kind::bin;
      change.ifEmpty = node.ifEmpty;
      return change;
    }
    if (lost && node.looks < kLooks) return lookFor(*node.trovAt);
    return std::nullopt;
  }
  if (node.parent == 0 && !node.waitingIn.empty()) {
    change.parentId = node.waitingIn;
  } else {
    const auto parent = nodes_.find(node.parent);
    if (parent == nodes_.end() || parent->second->id.empty()) return std::nullopt;
    change.parentId = parent->second->id;
  }
  if (node.lookAt) return lookFor(*node.lookAt);
  if (lost && node.looks == 0) return lookFor(*node.trovAt);
  change.name = trovName(node.entry, itemName(node));
  if (!node.id.empty() && node.moves != node.movesDone) {
    change.kind = Change::Kind::rename;
    return change;
  }
  if (!node.closed) return std::nullopt;
  change.kind = Change::Kind::upload;
  change.contents = *node.closed;
  // An older host's note says nothing of what its upload sent.
  change.mayAlreadyExist = node.earlier && node.id.empty() && node.key.empty();
  return change;
}

std::optional<NodeTable::Change> NodeTable::nextChange(Steady::time_point& soonest) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  const auto now = Steady::now();
  if (sendsBusySince_ != Steady::time_point{}) {
    sendsBusyFor_ += now - sendsBusySince_;
    sendsBusySince_ = {};
  }
  std::erase_if(landing_, [&](Ino ino) {
    const Node* node = find(ino);
    return !node || node->landsUntil <= now;
  });
  Look look{now};
  std::map<Ino, Ino> waits;  // node → the node whose change it waits for
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Ino ino = *it;
    Node* node = find(ino);
    if (!node) {
      it = pending_.erase(it);
      continue;
    }
    if (node->busy) {
      ++it;
      continue;
    }
    // A new file waiting out its moment is passed over before its change
    // is made (as `waitOf` would): a tree of new files would otherwise
    // cost every look one change made for each of them.
    if (node->failures == 0 && node->retryAt > now) {
      soonest = std::min(soonest, node->retryAt);
      ++it;
      continue;
    }
    auto change = changeOf(ino, *node);
    if (!change) {
      node->waitingSince = {};
      it = pending_.erase(it);
      // Nothing left for the trov to follow: its note without bytes goes
      // (also for one kept waiting for its folder).
      if (node->changeNoted && !owesTrov(*node)) noteNode(*node);
      dropIfUnused(ino);
      continue;
    }
    Hold hold = holdOf(*change);
    if (const Wait wait = waitOf(*change, hold, look)) {
      if (wait.until != Steady::time_point{}) soonest = std::min(soonest, wait.until);
      heldBy(ino, *node, wait, look);
      if (wait.what == Wait::change) {
        waits[ino] = wait.on;
        // A ring through it is broken now, not only once nothing else can
        // start: while other changes keep starting, that may be never.
        if (!ringBroken_.count(ino) && breakRing(ringThrough(ino, wait.on, look))) soonest = now;
      }
      ++it;
      continue;
    }
    if (node->waitingSince != Steady::time_point{} && heldFor(*node, now) >= longWait_)
      log("the change of " + nameOf(ino) + " goes after waiting " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(heldFor(*node, now)).count()) +
          " s" + (node->behindRunning ? ", last behind a call under way" : ""));
    node->busy = true;
    node->waitingSince = {};
    ringBroken_.erase(ino);
    change->places = take(std::move(hold));
    if (change->kind == Change::Kind::upload) {
      node->sending = change->contents;
      if (node->id.empty()) node->sendingTo = Place{change->parentId, change->name};
      if (node->id.empty() && node->heldUntil > now)
        change->hold = node->hold = std::make_shared<FinishHold>(node->heldUntil);
    }
    return change;
  }
  // Nothing could start: a ring among the waits is broken, and its first
  // change can start at once.
  if (breakRing(waits)) soonest = now;
  return std::nullopt;
}

std::string NodeTable::nameOf(Ino ino) const {
  const auto it = nodes_.find(ino);
  if (it == nodes_.end()) return "an item";
  const Node& node = *it->second;
  if (!node.entry.empty()) return node.entry;
  if (const auto name = itemName(node)) return *name;
  return node.trovAt ? node.trovAt->second : "an item";
}

void NodeTable::sendsAllBusy() {
  std::lock_guard lock(mutex_);
  if (sendsBusySince_ == Steady::time_point{}) sendsBusySince_ = Steady::now();
}

Steady::duration NodeTable::heldFor(const Node& node, Steady::time_point now) const {
  return now - node.waitingSince - (sendsBusyFor_ - node.sendsBusyAtWait);
}

void NodeTable::heldBy(Ino ino, Node& node, const Wait& wait, Look& look) {
  const auto now = look.now;
  if (node.waitingSince == Steady::time_point{}) {
    node.waitingSince = now;
    node.sendsBusyAtWait = sendsBusyFor_;
  }
  node.behindRunning = wait.running();
  if (wait.what == Wait::change) {
    const auto [end, endWait] = endOfWaits(wait.on, look);
    node.behindRunning = end && (nodes_.at(end)->busy || endWait.running());
  }
  const auto held = heldFor(node, now);
  if (held < longWait_ || now - node.waitLoggedAt < longWait_) return;
  node.waitLoggedAt = now;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(held).count();
  log("the change of " + nameOf(ino) + " has waited " + std::to_string(seconds) + " s for " +
      describe(ino, node, wait, look));
}

std::pair<NodeTable::Ino, NodeTable::Wait> NodeTable::endOfWaits(Ino holder, Look& look) const {
  std::set<Ino> met;
  for (Ino at = holder; met.insert(at).second;) {
    const auto it = nodes_.find(at);
    if (it == nodes_.end()) return {0, {}};
    if (it->second->busy) return {at, {}};
    const auto change = pending_.count(at) ? changeOf(at, *it->second) : std::nullopt;
    if (!change) return {at, {}};
    const Wait wait = waitOf(*change, holdOf(*change), look);
    if (wait.what != Wait::change || wait.on == at) return {at, wait};
    at = wait.on;
  }
  return {0, {}};  // a ring: broken by the next look
}

std::string NodeTable::describe(Ino ino, const Node& node, const Wait& wait, Look& look) const {
  switch (wait.what) {
    case Wait::change: {
      const auto other = nodes_.find(wait.on);
      if (wait.on == ino) return "a move into itself";
      if (other == nodes_.end()) return "an item that has gone";
      if (other->second->busy) return "the change of " + nameOf(wait.on) + " under way";
      std::string held = "the change of " + nameOf(wait.on) + " still to go";
      const auto [end, endWait] = endOfWaits(wait.on, look);
      if (end && end != wait.on && nodes_.at(end)->busy)
        held += ", which waits for the change of " + nameOf(end) + " under way";
      else if (end && endWait)
        held += ", which waits for " + describe(end, *nodes_.at(end), endWait, look);
      return held;
    }
    case Wait::moving:
      return "the move of " + nameOf(wait.place) + " under way";
    case Wait::below:
      return "the changes under way below " + nameOf(wait.place);
    case Wait::quiet:
      return "the moment in which the requests of the host before may still land";
    case Wait::landing:
      return wait.on == ino ? "an earlier upload of it that may still land"
                            : "an upload of " + nameOf(wait.on) + " that may still land";
    case Wait::retry:
      return "its next try, after " + std::to_string(node.failures) + " failed";
    case Wait::moment:
      return "its moment before its first upload";
    case Wait::none:
      break;
  }
  return "nothing";
}

std::map<NodeTable::Ino, NodeTable::Ino> NodeTable::ringThrough(Ino ino, Ino holder,
                                                                Look& look) const {
  std::map<Ino, Ino> waits{{ino, holder}};
  for (Ino at = holder; at != ino;) {
    const auto it = nodes_.find(at);
    if (it == nodes_.end() || it->second->busy || !pending_.count(at) || waits.count(at)) return {};
    const auto change = changeOf(at, *it->second);
    if (!change) return {};
    const Wait wait = waitOf(*change, holdOf(*change), look);
    if (wait.what != Wait::change) return {};
    waits[at] = wait.on;
    at = wait.on;
  }
  return waits;
}

std::vector<std::pair<NodeTable::Ino, std::string>> NodeTable::ringsIn(
    const std::map<Ino, Ino>& waits) const {
  std::vector<std::pair<Ino, std::string>> rings;
  // Each waiting node waits for one other: following those from any node
  // ends at one that can go (or runs), or comes round to a node already
  // met, a ring no change of which could ever start by itself.
  std::set<Ino> seen;
  for (const auto& [start, first] : waits) {
    if (seen.count(start)) continue;
    std::vector<Ino> path;
    Ino at = start;
    while (waits.count(at) && !seen.count(at) && !holds(path, at)) {
      path.push_back(at);
      at = waits.at(at);
    }
    for (const Ino ino : path) seen.insert(ino);
    const auto from = std::find(path.begin(), path.end(), at);
    if (from == path.end()) continue;  // a chain, not a ring
    // The lowest of the ring that is not a bin goes first: a bin would take
    // what is still to move out with it. The name it wants is still held,
    // so the trov numbers it, and it takes the name once its holder has gone.
    Ino goes = 0;
    std::string names;
    for (auto ring = from; ring != path.end(); ++ring) {
      names += (names.empty() ? "" : ", ") + nameOf(*ring);
      const Node& node = *nodes_.at(*ring);
      if (node.removed && !node.id.empty()) continue;
      if (!goes || *ring < goes) goes = *ring;
    }
    if (goes && !ringBroken_.count(goes)) rings.emplace_back(goes, std::move(names));
  }
  return rings;
}

bool NodeTable::breakRing(const std::map<Ino, Ino>& waits) {
  const auto rings = ringsIn(waits);
  for (const auto& [goes, names] : rings) {
    ringBroken_.insert(goes);
    log("changes wait for each other in a ring (" + names + "); " + nameOf(goes) + " goes first");
  }
  return !rings.empty();
}

void NodeTable::firstSend(const Change& change, const std::string& sha256) {
  std::optional<fs::path> noted;
  {
    std::lock_guard lock(mutex_);
    Node* node = find(change.ino);
    if (!node || !node->id.empty() || sha256.empty()) return;
    node->sent.push_back(sha256);
    if (node->sent.size() > kSentKept) node->sent.erase(node->sent.begin());
    if (auto began = beganAt(change, sha256)) {
      node->begun.push_back(std::move(*began));
      if (node->begun.size() > kSentKept) node->begun.erase(node->begun.begin());
    }
    node->trovAt = Place{change.parentId, change.name};
    node->looks = 0;
    track(change.ino, *node);
    noteNode(*node);
    if (node->closed) noted = fs::path(*node->closed) += ".json";
  }
  // The digest lasts through a crash of the computer before the upload
  // can land: the next start knows the item it made by it. Flushed here,
  // not behind the notes of every file closed before it.
  if (noted) flusher_.flushNow(*noted);
}

void NodeTable::finish(const Change& change, const FileProviderItemPtr& answer, bool gone,
                       bool unanswered) {
  std::lock_guard lock(mutex_);
  release(change.places);
  ++ended_;
  touch(change.id);
  Node* node = find(change.ino);
  if (!node) return;
  node->busy = false;
  node->hold.reset();
  node->sendingTo.reset();
  track(change.ino, *node);
  const auto sent = std::exchange(node->sending, std::nullopt);
  const bool letGone = !answer && change.hold && change.hold->lettingGo();
  FileProviderItemPtr item = answer;
  if (item && change.kind == Change::Kind::upload && !claimable(change.ino, *item)) {
    log("sending " + change.name + " again later: the trov answered with an item of another file");
    item = nullptr;
  }
  // A new file's folder the trov has not got: it waits as a failure does
  // (the folder may yet come), not sent again and again at once.
  const bool noFolder = gone && change.kind == Change::Kind::upload && change.id.empty();
  if ((item || gone) && !noFolder) node->failures = 0;
  // An upload let go lands nothing: there is nothing of it to look for.
  if (letGone && !change.sha256.empty())
    if (const auto it = std::find(node->sent.begin(), node->sent.end(), change.sha256);
        it != node->sent.end())
      node->sent.erase(it);
  const Place asked{change.parentId, change.name};
  if (item) {
    const std::string id = item->itemIdentifier().rawValue();
    switch (change.kind) {
      case Change::Kind::upload:
        // A new file, or one sent again as a new item (the trov had lost it).
        if (id != node->id) {
          const bool first = node->id.empty();
          if (const auto was = byId_.find(node->id);
              was != byId_.end() && was->second == change.ino)
            byId_.erase(was);
          node->id = id;
          byId_[id] = change.ino;
          touch(id);
          landingSeen(*node, *item, change.sha256);
          // Renamed while it was sent: the trov follows next.
          node->movesDone = change.moves;
          if (node->moves != node->movesDone) log("renaming " + change.name + " after sending it");
          // Landed under a numbered name: the name is held by an item the
          // table is moving away (it goes there once that one has left),
          // or maybe by an earlier upload of its own, looked for first.
          const auto earlier = std::exchange(node->sent, {});
          node->looks = 0;
          if (first && item->filename() != change.name) {
            if (leaving(asked, change.ino)) {
              ++node->moves;
              log("sent " + change.name + " as " + item->filename() +
                  "; renaming it once the name is free");
            } else {
              // What has the name is looked at: an earlier upload of its
              // own, one of the table's items on its way out, or another's.
              node->sent = earlier;
              node->lookAt = asked;
            }
          }
        }
        setItem(change.ino, *node, item);
        if (change.id.empty() && item->parentItemIdentifier().rawValue() != change.parentId)
          landedElsewhere(change, *node, item);
        if (node->closed == change.contents) {
          node->closed.reset();
          if (std::exchange(node->earlier, false)) log("sent " + change.name + " again");
        }
        dropFile(sent, *node);
        noteNode(*node);  // newer bytes, if any, now go to the item
        break;
      case Change::Kind::rename:
        setItem(change.ino, *node, item);
        node->movesDone = change.moves;
        if (item->filename() != change.name) numbered(change.ino, *node, asked);
        noteNode(*node);
        break;
      case Change::Kind::bin:
      case Change::Kind::find:
        break;
    }
  } else if (gone) {
    switch (change.kind) {
      case Change::Kind::upload:
        // The extension sends contents of a gone item as a new file.
        if (noFolder) {
          if (++node->failures == 1)
            log("could not send " + change.name +
                ": the trov has not got its folder; trying again on its own");
          node->retryAt = Steady::now() + backoff(node->failures);
        }
        break;
      case Change::Kind::rename:
        // The trov has not got it any more: the rename is dropped, and
        // bytes written here go in as a new file.
        node->movesDone = node->moves;
        byId_.erase(node->id);
        forgetItem(change.ino, *node);
        noteNode(*node);
        break;
      case Change::Kind::bin:
      case Change::Kind::find:
        break;
    }
  } else {
    // One stopped because the node changed is no failure: it goes again
    // at once as the node now is.
    if (!letGone) {
      ++node->failures;
      node->retryAt = Steady::now() + backoff(node->failures);
      if (unanswered && change.kind == Change::Kind::upload) {
        mayStillLand(change.ino, *node);
        // It lands at the path it began with whenever its finish reaches
        // the trov, however long after: awaited until it is seen.
        for (const auto& upload : node->begun)
          if (upload.sha256 == change.sha256 && change.id.empty())
            landings_.await(node->key, upload, false);
      }
    }
    if (sent != node->closed) dropFile(sent, *node);  // superseded meanwhile
    if (letGone) noteNode(*node);
  }
  pend(change.ino);
  if ((item || gone) && change.kind == Change::Kind::bin) binned(change.ino, *node);
  lateAgain(change.ino);
  changed_.notify_all();
}

void NodeTable::numbered(Ino ino, Node& node, const Place& asked) {
  // Another of the table's items still holds the name: it goes there once
  // that one has left. Else what holds it is looked at first.
  if (leaving(asked, ino))
    ++node.moves;
  else
    node.lookAt = asked;
}

NodeTable::Node* NodeTable::ended(const Change& change) {
  release(change.places);
  ++ended_;
  Node* node = find(change.ino);
  if (node) node->busy = false;
  return node;
}

void NodeTable::found(const Change& change, const FileProviderItemPtr& there,
                      const std::string& sha256, bool failed) {
  std::lock_guard lock(mutex_);
  Node* node = ended(change);
  if (!node) return;
  changed_.notify_all();
  if (failed) {
    ++node->failures;
    node->retryAt = Steady::now() + backoff(node->failures);
    pend(change.ino);
    lateAgain(change.ino);
    return;
  }
  node->failures = 0;
  if (node->lookFirst) return lookedBeforeBin(change, *node, there);
  // Its own: one of its lost uploads' bytes, in an item no other node speaks for.
  const std::string id = there ? there->itemIdentifier().rawValue() : std::string();
  const auto known = byId_.find(id);
  const bool ours = there && !sha256.empty() &&
                    std::find(node->sent.begin(), node->sent.end(), sha256) != node->sent.end() &&
                    id != node->id &&
                    (known == byId_.end() || !nodes_.at(known->second)->heldHere() ||
                     known->second == change.ino);
  if (ours && known != byId_.end() && known->second != change.ino) detach(known->second);
  if (node->id.empty()) {
    if (ours) {
      node->id = id;
      byId_[id] = change.ino;
      landingSeen(*node, *there, sha256);
      node->sent.clear();
      node->looks = 0;
      setItem(change.ino, *node, there);
      log("found " + change.name + " in the trov: an upload whose answer was lost had landed");
      // It goes where the table has it now.
      if (!node->removed && intended(*node) != node->trovAt && node->moves == node->movesDone)
        ++node->moves;
    } else if (node->removed) {
      // A lost upload may land for a while yet: looked for again, a few times.
      if (++node->looks < kLooks) {
        node->failures = node->looks;
        node->retryAt = Steady::now() + backoff(node->looks);
      } else {
        node->sent.clear();
        node->trovAt.reset();
        track(change.ino, *node);
      }
    } else {
      node->looks = 1;  // not there: its bytes go as a new file
    }
  } else {
    // Landed under a numbered name: an earlier upload of its own there is
    // binned, and it takes the name once that has gone (or at once, when
    // nothing is there any more, or what is there is an item of the table
    // going elsewhere, as far as the table knew not there any more).
    if (ours) {
      addRemoved(id, there, std::nullopt, {});
      log("binning the earlier " + change.name + ": a newer upload of it replaces it");
    }
    bool free = ours || !there;
    if (!free && known != byId_.end() && known->second != change.ino) {
      Node& holder = *nodes_.at(known->second);
      const Place at = placeOf(*there);
      if (intended(holder) != at) {
        holder.trovAt = at;
        track(known->second, holder);
        free = true;
      }
    }
    if (free) ++node->moves;
    node->lookAt.reset();
    node->sent.clear();
  }
  noteNode(*node);
  pend(change.ino);
  lateAgain(change.ino);
}

void NodeTable::lookedBeforeBin(const Change& change, Node& node,
                                const FileProviderItemPtr& there) {
  node.lookFirst = false;
  if (there && there->itemIdentifier().rawValue() == node.id) {
    setItem(change.ino, node, there);  // its bin names the item as the trov holds it now
  } else {
    log("left item " + node.id + " where it is: noted to go to the bin from " + change.name +
        ", but the trov holds " + (there ? "another item" : "nothing") + " there");
    if (const auto known = byId_.find(node.id); known != byId_.end() && known->second == change.ino)
      byId_.erase(known);
    forgetItem(change.ino, node);
  }
  noteNode(node);
  pend(change.ino);
}

void NodeTable::refreshItem(Ino ino, const FileProviderItemPtr& item) {
  std::lock_guard lock(mutex_);
  Node* node = find(ino);
  if (node && item && !node->busy && !node->hasLocalBytes()) setItem(ino, *node, item);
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
  forgetItem(otherIno, other);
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
  for (const auto& [ino, node] : nodes_)
    if (node->busy || (writers && node->writers > 0)) return false;
  // Idle: nothing can start, now or once a moment has passed, but a
  // failure's pause (the failure stays noted, and is sent again when the
  // trov answers). A change waiting for another node's waits on that one;
  // a ring of such waits is broken at the next look, so is not idle.
  Look look{Steady::now()};
  std::map<Ino, Ino> waits;
  for (const Ino ino : pending_) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) continue;
    const auto change = changeOf(ino, *it->second);
    if (!change) continue;
    const Wait wait = waitOf(*change, holdOf(*change), look);
    if (wait.what == Wait::change)
      waits[ino] = wait.on;
    else if (wait.what != Wait::retry)
      return false;
  }
  return ringsIn(waits).empty();
}

bool NodeTable::waitUntilIdle(bool writers, std::optional<Steady::time_point> until) {
  std::unique_lock lock(mutex_);
  // Looked at again now and then too: a change may wait for an upload
  // that may still land, and nothing says when that moment has passed.
  while (!idleLocked(writers)) {
    auto next = Steady::now() + std::chrono::milliseconds(250);
    if (until) {
      if (Steady::now() >= *until) return false;
      next = std::min(next, *until);
    }
    changed_.wait_until(lock, next);
  }
  return true;
}

void NodeTable::endWaits() {
  std::lock_guard lock(mutex_);
  waitsEnded_ = true;
  changed_.notify_all();
}

void NodeTable::stopStarting() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  woken_ = true;
  changed_.notify_all();
}

std::vector<fs::path> NodeTable::owned(std::vector<fs::path> files) {
  std::lock_guard lock(mutex_);
  const auto held = heldLocked();
  // A node may write a note without bytes under its key later (the start
  // dropped the older ones of its key): that file is the node's too.
  std::erase_if(files, [&](const fs::path& file) {
    const auto key = DomainRegistry::changeNoteKey(file);
    return key ? !held.keys.count(*key) : !held.files.count(file.native());
  });
  return files;
}

NodeTable::Held NodeTable::heldLocked() const {
  Held held;
  for (const auto& [ino, node] : nodes_) {
    for (const auto* file : {&node->writing, &node->closed, &node->sending})
      if (*file) held.files.insert((*file)->native());
    if (!node->key.empty()) held.keys[node->key] = held.keys[node->key] || node->changeNoted;
  }
  return held;
}

// ---- what an earlier host left ------------------------------------------------------

std::string NodeTable::cannotStand(const DomainRegistry::UnsentNote& note) const {
  if (note.id == FileProviderItemIdentifier::rootContainer().rawValue())
    return "its note names the trov's top folder as the item";
  if (!note.id.empty() && note.parent == note.id)
    return "its note names the item as its own folder";
  if (!note.removed && note.parent.empty()) return "its note names no folder for it";
  return {};
}

void NodeTable::setAside(const std::optional<fs::path>& staged,
                         const DomainRegistry::UnsentNote& note, const std::string& reason) {
  if (staged) {
    std::error_code error;
    fs::remove(fs::path(*staged) += ".json", error);
    setAside_.push_back({*staged, note.name, reason});
    return;
  }
  DomainRegistry::removeChangeNote(unsent_, note.key);
  log("dropped the note of " + note.name + ": " + reason);
}

std::vector<NodeTable::SetAside> NodeTable::takeSetAside() {
  std::lock_guard lock(mutex_);
  return std::exchange(setAside_, {});
}

void NodeTable::adoptUnsent(const fs::path& staged, const DomainRegistry::UnsentNote& note) {
  adoptNotes({{staged, note}}, {});
}

void NodeTable::adoptChange(const DomainRegistry::UnsentNote& note) {
  adoptNotes({}, {note});
}

bool NodeTable::adoptNotes(std::vector<std::pair<fs::path, DomainRegistry::UnsentNote>> staged,
                           std::vector<DomainRegistry::UnsentNote> changes, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  // What the table notes from here on is later than every note it reads:
  // a later start takes it over them.
  for (const auto& [file, note] : staged) seq_ = std::max(seq_, note.seq);
  for (const auto& note : changes) seq_ = std::max(seq_, note.seq);
  // The first uploads the notes say were begun may land yet, whichever note
  // stands (kept in one write for all of them).
  const auto await = [&](const DomainRegistry::UnsentNote& note) {
    for (const auto& upload : note.begun) landings_.await(note.key, upload, true, false);
  };
  for (const auto& [file, note] : staged) await(note);
  for (const auto& note : changes) await(note);
  landings_.save();
  // Looked up once: asked for each file it would make the start quadratic.
  const auto held = heldLocked();
  const auto noted = [&](const std::string& key) {
    const auto it = held.keys.find(key);
    return it != held.keys.end() && it->second;
  };
  struct Read {
    std::optional<fs::path> staged;
    const DomainRegistry::UnsentNote* note;
  };
  std::vector<Read> keyed;
  for (const auto& [file, note] : staged) {
    if (held.files.count(file.native())) continue;
    if (const auto why = cannotStand(note); !why.empty())
      setAside(file, note, why);
    else if (note.key.empty())
      adoptOlder(file, note);
    else
      keyed.push_back({file, &note});
  }
  for (const auto& note : changes) {
    if (note.key.empty() || noted(note.key)) continue;
    if (const auto why = cannotStand(note); !why.empty())
      setAside(std::nullopt, note, why);
    else
      keyed.push_back({std::nullopt, &note});
  }
  // In the order of the calls that made them; of one item's notes (one
  // key) the latest stands, and the first found of two as late.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Read& a, const Read& b) { return a.note->seq < b.note->seq; });
  std::map<std::string, std::size_t> latest;
  std::vector<bool> stands(keyed.size(), true);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const auto [known, first] = latest.try_emplace(keyed[i].note->key, i);
    if (first) continue;
    std::size_t older = known->second;
    if (keyed[older].note->seq == keyed[i].note->seq)
      older = i;
    else
      known->second = i;
    stands[older] = false;
    dropOlder(keyed[older].staged, *keyed[older].note);
  }
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (stop.stop_requested()) return false;
    if (stands[i]) adoptEarlier(keyed[i].staged, *keyed[i].note);
  }
  // Once all are in: each folder's files are placed in one pass.
  placeAllWaiting();
  return true;
}

void NodeTable::dropOlder(const std::optional<fs::path>& staged,
                          const DomainRegistry::UnsentNote& note) {
  if (!staged) {
    DomainRegistry::removeChangeNote(unsent_, note.key);
    log("dropped a note of " + note.name + " without bytes: a later note of it stands");
    return;
  }
  std::error_code error;
  fs::remove(fs::path(*staged) += ".json", error);
  fs::remove(*staged, error);
  log("dropped " + staged->filename().string() + ": a later note of " + note.name + " stands");
}

void NodeTable::adoptOlder(const fs::path& staged, const DomainRegistry::UnsentNote& note) {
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
  mayStillLand(ino, node);
  pend(ino);
}

void NodeTable::supersede(Ino ino, Node& node) {
  dropFile(std::exchange(node.closed, std::nullopt), node);
  node.earlier = false;
  unwait(ino, node);
  unlinkFromParent(ino, node);
  node.removed = true;
  track(ino, node);
  noteNode(node);
  pend(ino);
}

void NodeTable::adoptEarlier(const std::optional<fs::path>& staged,
                             const DomainRegistry::UnsentNote& note) {
  seq_ = std::max(seq_, note.seq);
  // Of one item's notes (one key, or one identifier: a new file saved over
  // an item takes its identifier), only the latest stands, whatever order
  // they are found in.
  std::optional<Ino> same;
  if (const auto known = keys_.find(note.key); known != keys_.end()) {
    same = known->second;
  } else if (const auto item = note.id.empty() ? byId_.end() : byId_.find(note.id);
             item != byId_.end()) {
    if (nodes_.at(item->second)->noteSeq == 0) {
      // An item an older host's note (without a key) has bytes of already.
      if (staged) {
        dropFile(staged, *nodes_.at(item->second));
        log("dropped " + staged->filename().string() + ": other bytes of " + note.name +
            " wait too");
      }
      return;
    }
    same = item->second;
  }
  // A replacement's look for the item at its place holds for the item's
  // own removal there too.
  std::optional<Place> lookAt;
  if (same) {
    Node& earlier = *nodes_.at(*same);
    if (earlier.noteSeq >= note.seq) return dropOlder(staged, note);
    if (earlier.lookFirst) lookAt = earlier.trovAt;
    if (earlier.closed)
      log("dropped " + earlier.closed->filename().string() + ": a later note of " + note.name +
          " stands");
    dropFile(std::exchange(earlier.closed, std::nullopt), earlier);
    if (earlier.changeNoted && (staged || earlier.key != note.key))
      DomainRegistry::removeChangeNote(unsent_, earlier.key);
    if (const auto id = byId_.find(earlier.id); id != byId_.end() && id->second == *same)
      byId_.erase(id);
    keys_.erase(earlier.key);
    unwait(*same, earlier);
    unlinkFromParent(*same, earlier);
    heldInTrov_.file(*same, {});
    pending_.erase(*same);
    nodes_.erase(*same);
  }
  // Of two items noted at one place, the later stands: the earlier was
  // saved over (its note goes only after the later's is written).
  bool removed = note.removed;
  if (!removed) {
    const Place at{note.parent, note.name};
    if (const auto other = earlierAt_.find(at); other != earlierAt_.end()) {
      if (Node* there = find(other->second); there && !there->removed) {
        if (there->noteSeq > note.seq)
          removed = true;
        else
          supersede(other->second, *there);
      }
    }
    if (!removed) earlierAt_[at] = nextIno_;
  }
  const Ino ino = nextIno_++;
  Node& node = *(nodes_[ino] = std::make_unique<Node>());
  node.key = note.key;
  node.noteSeq = note.seq;
  keys_[note.key] = ino;
  node.changeNoted = !staged;
  node.entry = entryName(note.name);
  node.earlierName = note.name;
  node.folder = note.folder;
  node.ifEmpty = note.ifEmpty;
  node.id = note.id;
  if (!node.id.empty()) byId_[node.id] = ino;
  if (!note.atName.empty()) node.trovAt = Place{note.atParent, note.atName};
  node.sent = note.sent;
  // An upload an earlier host had under way may still land.
  if (staged || !note.sent.empty()) mayStillLand(ino, node);
  if (removed) {
    // Removed here: what the trov has of it goes to its bin; its bytes never go.
    if (staged) {
      dropFile(staged, node);
      log("dropped " + staged->filename().string() + ": " + note.name +
          (note.removed ? " was removed" : " was saved over") + " before it was sent");
    }
    node.removed = true;
    // It is binned only where the trov held it when noted (unless its own
    // change under way then may have moved it): what the trov said of it
    // then goes with its bin, which the extension refuses once the item has
    // moved; without that, the trov is asked what it holds there first.
    if (!node.id.empty() && node.trovAt && !note.moving) {
      if (note.metadataVersion.empty()) {
        node.lookFirst = true;
      } else {
        auto item = std::make_shared<BasicFileProviderItem>();
        item->identifier = FileProviderItemIdentifier(node.id);
        item->parent = FileProviderItemIdentifier(node.trovAt->first);
        item->name = node.trovAt->second;
        if (node.folder) item->type = ContentType::folder();
        item->version = FileProviderItemVersion{note.contentVersion, note.metadataVersion};
        setItem(ino, node, item);
      }
    }
    if (lookAt && lookAt == node.trovAt && !node.item && !std::exchange(node.lookFirst, true))
      noteNode(node);
    track(ino, node);
    if (!note.removed) noteNode(node);
    pend(ino);
    return;
  }
  if (staged) {
    node.closed = staged;
    node.earlier = true;
    std::error_code error;
    const auto changed = fs::last_write_time(*staged, error);
    if (!error)
      node.written =
          std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(changed));
  }
  node.waitingIn = note.parent;
  waiting_.emplace(note.parent, ino);
  // Where the trov had it is not where it goes, or a change running then
  // may have moved it: a rename (or a move) to follow, the item asked for
  // first. One whose lost upload may stand there holds that place too,
  // until it has been looked for.
  if (!node.id.empty() && node.trovAt && (note.moving || intended(node) != node.trovAt))
    ++node.moves;
  track(ino, node);
  if (!note.replaces.empty()) adoptReplaced(node, note);
  pend(ino);
}

// A rename over an item of the trov that the host may have died in: that
// item goes to the bin first, unless a later note of its own says else. The
// note says where the rename went, and only what the trov holds there is
// replaced: not the folder the note is in, nor an item someone has moved
// elsewhere since, nor one that was never there (outside the domain, say).
// Where the table does not know the item from the trov, the trov is asked
// what it holds there before the bin.
void NodeTable::adoptReplaced(Node& node, const DomainRegistry::UnsentNote& note) {
  const std::string& id = note.replaces;
  const Place at{note.parent, note.name};
  const auto leave = [&](const std::string& why) {
    log("left item " + id + " where it is: the note of " + note.name +
        " says it replaces it, but " + why);
  };
  if (id == note.id) return leave("that is the item itself");
  if (id == note.parent) return leave("that is the folder the note puts it in");
  if (id == FileProviderItemIdentifier::rootContainer().rawValue())
    return leave("that is the trov's top folder");
  const Ino there = inoOfId(id);
  if (!there) {
    const Ino binning = addRemoved(id, nullptr, at, {}, true);
    nodes_.at(binning)->noteSeq = note.seq;
    node.replaced = binning;
    return;
  }
  Node& other = *nodes_.at(there);
  if (other.removed) {
    // Removed by a note of its own, which stands (binned only where it was
    // removed); the rename waits for it there. Noted while its bin ran, it
    // is looked for first all the same: the trov holds it there, binned it
    // already, or someone else has moved it.
    if (other.trovAt != at) return;
    if (!other.item && !std::exchange(other.lookFirst, true)) noteNode(other);
    node.replaced = there;
    return;
  }
  if (other.noteSeq > note.seq) return leave("a later note of that item stands");
  if (other.trovAt && *other.trovAt != at) return leave("the trov holds it at another place");
  if (other.noteSeq == 0 && other.heldHere()) return leave("it has changes of its own here");
  other.trovAt = at;
  // What a note says the trov holds is looked at first; what the trov said
  // goes with the bin, which the extension refuses once the item has moved.
  other.lookFirst = !other.item;
  supersede(there, other);
  node.replaced = there;
}

void NodeTable::placeWaiting(Ino first) {
  // A folder placed takes its own waiting files in turn.
  std::vector<Ino> folders{first};
  while (!folders.empty()) {
    const Ino folder = folders.back();
    folders.pop_back();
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
      // Notes that name each other's items as their folders never make a
      // folder its own child: such a node waits outside the tree.
      if (wouldLoop(ino, folder)) {
        ++it;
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
      if (node->folder && !node->id.empty() && waiting_.count(node->id)) folders.push_back(ino);
    }
  }
}

void NodeTable::placeAllWaiting() {
  std::vector<Ino> folders;
  for (auto it = waiting_.begin(); it != waiting_.end(); it = waiting_.upper_bound(it->first))
    if (const auto known = byId_.find(it->first);
        known != byId_.end() && nodes_.at(known->second)->folder)
      folders.push_back(known->second);
  for (const Ino folder : folders) placeWaiting(folder);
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
