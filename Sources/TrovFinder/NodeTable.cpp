#include "NodeTable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "NodeTableRules.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/TimingMarks.hpp"
#include "Platform/Uuid.hpp"
#include "RunningDigest.hpp"
#include "TrovProvider/DomainRegistry.hpp"
#include "TrovProvider/EntryNames.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace fs = std::filesystem;

namespace trov {
using namespace nodetable;

NodeTable::NodeTable(fs::path unsent, std::function<void(const std::string&)> log, NewFileHold hold,
                     std::chrono::milliseconds longWait, fs::path spares)
    : unsent_(std::move(unsent)),
      log_(std::move(log)),
      newFileHold_(hold),
      longWait_(longWait),
      spares_(std::move(spares)),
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
  landings_.writeThrough([this](std::function<void()> work) { notes_.put(std::move(work)); });
}

bool NodeTable::Lock::release() {
  if (!lock_.owns_lock()) return false;
  const std::uint64_t upTo = table_.notes_.decided();
  lock_.unlock();
  if (upTo == from_ && !all_) return false;
  table_.notes_.carryOut(upTo);
  if (all_) table_.sweeper_.waitSwept();
  return true;
}

void NodeTable::Lock::waitUntil(std::chrono::steady_clock::time_point until) {
  waitAtMost(until);
}

void NodeTable::Lock::wait() {
  waitAtMost(std::nullopt);
}

void NodeTable::Lock::waitAtMost(std::optional<std::chrono::steady_clock::time_point> until) {
  if (table_.notes_.decided() != from_) {
    release();
    lock_.lock();
  } else if (until) {
    table_.changed_.wait_until(lock_, *until);
  } else {
    table_.changed_.wait(lock_);
  }
  from_ = table_.notes_.decided();
}

void NodeTable::removeLater(const fs::path& file) {
  notes_.put([this, file] { sweeper_.add(file); });
}

void NodeTable::removeNoteLater(const fs::path& file) {
  notes_.put([this, note = DomainRegistry::noteFile(file)] { spares_.remove(note); });
}

void NodeTable::removeChangeNote(const std::string& key) {
  notes_.put([this, note = DomainRegistry::changeNoteFile(unsent_, key)] { spares_.remove(note); });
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
  Lock lock(*this);
  const Node* folder = find(parent);
  if (!folder) return std::nullopt;
  const auto it = folder->children.find(entry);
  if (it == folder->children.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeTable::Ino> NodeTable::inoOf(const std::string& id) {
  Lock lock(*this);
  const auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::string NodeTable::idOf(Ino ino) {
  Lock lock(*this);
  const Node* node = find(ino);
  return node ? node->id : std::string();
}

int NodeTable::listingWanted(Ino folder, bool& wanted, std::string& id, std::uint64_t& asOf) {
  Lock lock(*this);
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

bool NodeTable::changedSince(const std::string& id, std::uint64_t asOf) const {
  const auto it = touched_.find(id);
  return it != touched_.end() && it->second.first > asOf;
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
  // A folder the trov moved elsewhere keeps what it holds for the trov (new
  // files are sent into it by its identifier), and is placed again by the
  // listing that shows where it went.
  for (const auto& [entry, child] : node.children)
    if (const Node* held = find(child); held && held->parent == ino && held->heldHere()) return;
  if (!node.id.empty())
    if (const auto known = byId_.find(node.id); known != byId_.end() && known->second == ino)
      byId_.erase(known);
  if (node.changeNoted) removeChangeNote(node.key);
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
  removeNoteLater(*file);
  if (file != node.sending) removeLater(*file);
}

void NodeTable::dropLocal(Node& node) {
  dropFile(std::exchange(node.closed, std::nullopt), node);
  node.earlier = false;
  if (node.writing && std::exchange(node.writingNoted, false)) removeNoteLater(*node.writing);
  if (node.noteStands) *node.noteStands = false;
}

void NodeTable::applyListing(Ino folder, const std::map<std::string, FileProviderItemPtr>& byId,
                             const std::map<std::string, std::string>& entryToId,
                             std::optional<std::uint64_t> asOf) {
  Lock lock(*this);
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
        if (held.item || held.removed || held.hasLocalBytes() || held.busy) continue;
        setItem(known->second, held, item);
        // The trov holds it elsewhere than its note said: it goes there.
        if (followsItsFile(held)) {
          noteNode(held);
          pend(known->second);
        }
      }
  for (const auto& [entry, childId] : entryToId) {
    // An item this table changed after the listing was asked may be shown
    // where it was (a file renamed or moved away, one binned): the table's
    // word stands for it.
    if (keep.count(entry) || changedSince(childId, since)) continue;
    if (const auto known = byId_.find(childId); known != byId_.end()) {
      // An older listing never moves a node the table has placed since,
      // nor gives it an older record.
      if (stale || nodes_[known->second]->heldHere()) continue;
    } else if (stale && node->children.count(entry)) {
      continue;  // nor takes an entry from what the table shows there
    } else if (ownLateLanding(*byId.at(childId))) {
      // Its file is shown where it is now; the item goes to it, or to the
      // bin, once the feed or a look along its path meets it.
      continue;
    }
    Node& child = *nodes_.at(adopt(byId.at(childId), folder, entry));
    if (!child.folder) continue;
    // Its first page may be older still: one another listing sent ahead.
    child.pagedAsOf = aheadAsOf(childId, taken);
  }
  nodes_[folder]->listed = !stale;
}

std::uint64_t NodeTable::changesEnded() {
  Lock lock(*this);
  return ended_;
}

void NodeTable::pagesSentAhead(const std::vector<std::string>& folderIds, std::uint64_t asOf) {
  Lock lock(*this);
  const auto now = Steady::now();
  for (const auto& id : folderIds) {
    auto& ahead = pagedAhead_[id];
    ahead = {ahead.second == Steady::time_point{} ? asOf : std::min(ahead.first, asOf), now};
  }
  forgetPast(pagedAhead_, now);
}

NodeTable::FolderMaking NodeTable::startFolder(Ino parent, const std::string& entry,
                                               bool evenFailed) {
  Lock lock(*this);
  // What holds the place may wait on a trov out of reach: the call is
  // answered as one the trov could not carry out.
  const auto giveUpAt =
      Steady::now() + (evenFailed ? Steady::duration(kFailedHolderWait) : kKernelWait);
  for (;;) {
    if (waitsEnded_ || Steady::now() >= giveUpAt) return refused<FolderMaking>(EIO);
    const Node* folder = find(parent);
    if (!folder || folder->id.empty()) return refused<FolderMaking>(ENOENT);
    if (!folder->folder) return refused<FolderMaking>(ENOTDIR);
    if (folder->children.count(entry)) return refused<FolderMaking>(EEXIST);
    Hold hold;
    hold.reads = foldersAbove(parent);
    if (parent != root) hold.reads.push_back(parent);
    if (!heldThereInTrov(parent, trovName(entry), 0, evenFailed) && !clashes(hold)) {
      FolderMaking making;
      making.places = take(std::move(hold));
      // Should the answer not come (the host killed, the trov out of reach
      // as it answers), the folder may yet be made, and is looked for.
      if (auto made = placeInTrov(folder->id, trovName(entry))) {
        making.awaited = made->path;
        landings_.awaitFolder(*made,
                              wallSeconds() + std::chrono::seconds(kMkdirMayStillLand).count());
      }
      return making;
    }
    lock.waitUntil(giveUpAt);
  }
}

NodeTable::Ino NodeTable::madeFolder(const FolderMaking& making, const FileProviderItemPtr& item,
                                     Ino parent, const std::string& entry) {
  Lock lock(*this);
  release(making.places);
  // Ended, answered or not: a listing asked before it (a first page sent
  // ahead) may lack a folder the trov made, and is asked again.
  ++ended_;
  if (item) landings_.forgetFolder(making.awaited);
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

NodeTable::Ino NodeTable::heldThereInTrov(Ino folder, const std::string& name, Ino except,
                                          bool evenFailed) const {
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
    if ((!node.removed && node.moves == node.movesDone) ||
        (!evenFailed && !node.busy && node.failures > 0))
      continue;
    // Held there, or on its way there: a first upload still running.
    if (node.id.empty() ? node.busy && node.sendingTo == slot : node.item && node.trovAt == slot)
      return ino;
  }
  return 0;
}

std::optional<NodeTable::Ino> NodeTable::revive(Ino parent, const std::string& entry) {
  Lock lock(*this);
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
  Lock lock(*this);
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
  Lock lock(*this);
  Node* node = find(ino);
  if (!node) return false;
  if (lookup) ++node->lookups;
  fillAttributes(ino, *node, readOnly, st);
  return true;
}

void NodeTable::forget(Ino ino, std::uint64_t count) {
  Lock lock(*this);
  Node* node = find(ino);
  if (!node || ino == root) return;
  node->lookups = node->lookups > count ? node->lookups - count : 0;
  dropIfUnused(ino);
}

void NodeTable::countLookup(Ino ino) {
  Lock lock(*this);
  if (Node* node = find(ino)) ++node->lookups;
}

void NodeTable::unforget(Ino ino) {
  Lock lock(*this);
  if (Node* node = find(ino); node && node->lookups > 0) --node->lookups;
}

// ---- the feed of the trov's changes ----------------------------------------------

void NodeTable::applyUpdated(const FileProviderItemPtr& item, FeedResult& out,
                             std::optional<std::uint64_t> asOf) {
  Lock lock(*this);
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
  if (asOf && changedSince(item->itemIdentifier().rawValue(), *asOf)) {
    // Read before a change of the table's own ended (a move, say): the
    // record may show the item where it was. Fresh listings of both
    // folders say where it is.
    relist(node.parent);
    if (parent != byId_.end()) relist(parent->second);
    return;
  }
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
  Lock lock(*this);
  // A listing asked before this (a first page sent ahead with its parent's
  // listing, kept for minutes) may still hold the item: it is not taken from
  // there, also when the table does not know the item yet.
  ++ended_;
  touch(id);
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
  Lock lock(*this);
  for (auto& [ino, node] : nodes_) {
    if (node->folder && node->listed) {
      node->listed = false;
      out.inodes.push_back(ino);
    }
    if (!node->folder) out.inodes.push_back(ino);
  }
}

}  // namespace trov
