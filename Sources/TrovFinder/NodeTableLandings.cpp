// The node table's part in uploads that land late (see LateLandings).
#include <algorithm>

#include "NodeTable.hpp"
#include "NodeTableRules.hpp"
#include "TrovProvider/EntryNames.hpp"
#include "TrovProvider/TrovProviderItem.hpp"

namespace trov {
using namespace nodetable;
namespace {

// The service's record of an item, when the item came from the service.
const TrovItem* recordOf(const FileProviderItem& item) {
  const auto* trov = dynamic_cast<const TrovProviderItem*>(&item);
  return trov ? &trov->trov() : nullptr;
}

// Folders made again for uploads of the table's, waiting for the feed.
constexpr std::size_t kSweepsKept = 256;

}  // namespace

void NodeTable::keepLandingsIn(const std::filesystem::path& folder) {
  Lock lock(*this);
  landings_.keepIn(folder, wallSeconds());
}

std::vector<std::string> NodeTable::landingsToLookFor() {
  Lock lock(*this);
  return landings_.toLookFor();
}

void NodeTable::lookedAlong(const std::string& path, const std::vector<FileProviderItemPtr>& items,
                            FeedResult& out) {
  Lock lock(*this);
  landings_.lookedAt(path);
  for (const auto& item : items) landedLate(item, out);
}

std::optional<DomainRegistry::FirstUpload> NodeTable::beganAt(const Change& change,
                                                              const std::string& sha256) const {
  auto upload = placeInTrov(change.parentId, change.name);
  if (upload) upload->sha256 = sha256;
  return upload;
}

std::optional<DomainRegistry::FirstUpload> NodeTable::placeInTrov(const std::string& parentId,
                                                                  const std::string& name) const {
  // The extension names the path of the folder the trov holds by that
  // identifier now: the places the table has for the folders above.
  DomainRegistry::FirstUpload upload{"", name, {}};
  const std::string& top = nodes_.at(root)->id;
  std::string folder = parentId;
  for (std::size_t hops = 0; hops < kDeepest; ++hops) {
    upload.folders.push_back(folder);
    if (folder == top) return upload;
    const auto it = nodes_.find(inoOfId(folder));
    if (it == nodes_.end() || !it->second->trovAt) return std::nullopt;
    upload.path = it->second->trovAt->second + "/" + upload.path;
    folder = it->second->trovAt->first;
  }
  return std::nullopt;
}

void NodeTable::landingSeen(const Node& node, const FileProviderItem& item,
                            const std::string& sha256) {
  // Sent again elsewhere, the same bytes are another upload: the one that
  // began there may land yet.
  if (const TrovItem* record = recordOf(item)) landings_.forget(node.key, sha256, record->path);
}

NodeTable::Ino NodeTable::inoOfKey(const std::string& key) const {
  if (key.empty()) return 0;
  for (const auto& [ino, node] : nodes_)
    if (node->key == key) return ino;
  return 0;
}

bool NodeTable::ownLateLanding(const FileProviderItem& item) const {
  const TrovItem* record = item.isFolder() ? nullptr : recordOf(item);
  return record && !record->sha256.empty() && landings_.awaits(record->sha256, record->path);
}

bool NodeTable::landedLate(const FileProviderItemPtr& item, FeedResult& out) {
  const TrovItem* record = recordOf(*item);
  if (!record) return false;
  const std::string id = item->itemIdentifier().rawValue();
  const Ino known = inoOfId(id);
  if (item->isFolder()) {
    if (known) return false;
    landings_.sawFolder(item);
    // Made again for an upload of this table's that went there: its turn.
    const auto sweep = sweeps_.find(id);
    if (sweep == sweeps_.end()) return madeLate(item, record->path, out);
    const auto then = std::move(sweep->second);
    sweeps_.erase(sweep);
    binMadeAgain(id, then, out);
    return true;
  }
  if (!landings_.awaiting() || record->sha256.empty()) return false;
  // An item the table has noted, or holds for its own changes, is its own
  // already; one a listing showed is a stranger yet.
  if (known && (!nodes_.at(known)->key.empty() || nodes_.at(known)->heldHere())) return false;
  const auto awaited = landings_.take(record->sha256, record->path);
  if (!awaited) return false;

  // Its node has not got its item yet: it takes this one, which then goes
  // where the node is. Else newer changes of the node stand (it was sent
  // again, removed, or another upload of it runs): this one goes to the bin.
  const Ino owner = inoOfKey(awaited->key);
  Node* node = owner ? find(owner) : nullptr;
  if (node && !node->removed && node->id.empty() && node->busy) {
    // What its running change ends with decides (it may find this item, or
    // be answered with it): looked at again then, and shown nowhere meanwhile.
    landings_.await(awaited->key, awaited->upload, false);
    lateFor_.emplace(owner, item);
    return true;
  }
  if (node && !node->removed && node->id.empty()) {
    if (known) {
      const Node& listed = *nodes_.at(known);
      if (listed.parent) out.entriesGone.emplace_back(listed.parent, listed.entry);
      detach(known);
    }
    node->id = id;
    byId_[id] = owner;
    node->sent.clear();
    node->begun.clear();
    node->looks = 0;
    node->lookAt.reset();
    setItem(owner, *node, item);
    followsItsFile(*node);
    log("found " + record->path + ": an upload whose answer was lost landed there late; " +
        "it goes where its file is");
    noteNode(*node);
    pend(owner);
  } else {
    toBin(known, item, false, out);
    log("binning " + record->path + ": an upload whose answer was lost landed there late, " +
        "and later changes of its file stand");
  }

  binMadeAgain(item->parentItemIdentifier().rawValue(), awaited->upload.folders, out);
  return true;
}

bool NodeTable::madeLate(const FileProviderItemPtr& item, const std::string& path,
                         FeedResult& out) {
  const auto awaited = landings_.takeFolder(path, wallSeconds());
  if (!awaited) return false;
  // Made in the folder it was asked in: as if its answer had come.
  const std::string parent = item->parentItemIdentifier().rawValue();
  const auto& then = awaited->upload.folders;
  if (!then.empty() && parent == then.front()) return false;
  toBin(0, item, true, out);
  log("binning the folder " + path +
      " once it is empty: a mkdir whose answer was lost was carried out late, after the folder " +
      "it was made in had gone");
  binMadeAgain(parent, then, out);
  return true;
}

void NodeTable::landedElsewhere(const Change& change, Node& node, const FileProviderItemPtr& item) {
  const auto began = std::find_if(node.begun.begin(), node.begun.end(), [&](const auto& upload) {
    return upload.sha256 == change.sha256;
  });
  const TrovItem* record = recordOf(*item);
  log("sent " + change.name + " to " + (record ? record->path : item->filename()) +
      ": a folder above it moved meanwhile; it goes where its file is");
  if (began == node.begun.end()) return;  // where it began is not known: nothing is binned
  const std::string folder = item->parentItemIdentifier().rawValue();
  if (!inoOfId(folder) && !landings_.seenFolder(folder)) {
    // Not seen yet: the feed brings it.
    if (sweeps_.size() >= kSweepsKept) sweeps_.erase(sweeps_.begin());
    sweeps_[folder] = began->folders;
    return;
  }
  FeedResult shownLater;  // folders a listing shows are dropped as it is read again
  binMadeAgain(folder, began->folders, shownLater);
}

void NodeTable::binMadeAgain(std::string up, const std::vector<std::string>& then,
                             FeedResult& out) {
  // The folders above an item the trov landed at the path an upload began
  // with, and made again to land it: neither there when the upload began
  // nor made by a program here since. Each goes once nothing else is in it.
  const std::string& top = nodes_.at(root)->id;
  for (std::size_t hops = 0; hops < kDeepest; ++hops) {
    if (up == top || std::find(then.begin(), then.end(), up) != then.end() ||
        landings_.wasMadeHere(up))
      break;
    const Ino ino = inoOfId(up);
    const FileProviderItemPtr folder = ino ? nodes_.at(ino)->item : landings_.seenFolder(up);
    if (!folder || !folder->isFolder()) break;
    if (ino && (nodes_.at(ino)->heldHere() || !nodes_.at(ino)->key.empty())) break;
    toBin(ino, folder, true, out);
    const TrovItem* made = recordOf(*folder);
    log("binning the folder " + (made ? made->path : folder->filename()) +
        " once it is empty: the trov made it again to land an upload that began there");
    up = folder->parentItemIdentifier().rawValue();
  }
}

NodeTable::Ino NodeTable::folderMoveAbove(const Node& node,
                                          std::optional<Ino>& earlierMoves) const {
  if (node.parent || node.waitingIn.empty() || inoOfId(node.waitingIn)) return 0;
  const auto isFolder = [&](Ino ino) {
    const auto it = nodes_.find(ino);
    return it != nodes_.end() && it->second->folder;
  };
  for (const auto& [mover, count] : movers_)
    if (isFolder(mover)) return mover;
  if (!earlierMoves) {
    const auto now = std::chrono::steady_clock::now();
    const auto& pending = pending_.all();
    const auto it = std::find_if(pending.begin(), pending.end(), [&](Ino ino) {
      const auto found = nodes_.find(ino);
      if (found == nodes_.end()) return false;
      const Node& folder = *found->second;
      // One whose change failed and waits to go again is not waited for.
      return folder.folder && folder.noteSeq != 0 && !folder.id.empty() &&
             (folder.removed || folder.moves != folder.movesDone) &&
             !(folder.failures > 0 && folder.retryAt > now);
    });
    earlierMoves = it == pending.end() ? 0 : *it;
  }
  return *earlierMoves;
}

void NodeTable::lateAgain(Ino ino) {
  const auto [from, to] = lateFor_.equal_range(ino);
  std::vector<FileProviderItemPtr> items;
  for (auto it = from; it != to; ++it) items.push_back(it->second);
  lateFor_.erase(from, to);
  FeedResult shownNowhere;  // the kernel was never shown these
  for (const auto& item : items) landedLate(item, shownNowhere);
}

void NodeTable::toBin(Ino known, const FileProviderItemPtr& item, bool ifEmpty, FeedResult& out) {
  Ino ino = known;
  if (!ino) {
    ino = nextIno_++;
    nodes_[ino] = std::make_unique<Node>();
    Node& made = *nodes_[ino];
    made.id = item->itemIdentifier().rawValue();
    byId_[made.id] = ino;
    made.entry = entryName(item->filename());
  }
  Node& node = *nodes_.at(ino);
  if (node.parent) out.entriesGone.emplace_back(node.parent, node.entry);
  node.folder = item->isFolder();
  node.ifEmpty = ifEmpty;
  node.removed = true;
  setItem(ino, node, item);
  unlinkFromParent(ino, node);
  track(ino, node);
  noteNode(node);
  pend(ino);
}

bool NodeTable::holdsOnlyWhatGoes(
    const std::vector<std::shared_ptr<const FileProviderItem>>& items) {
  Lock lock(*this);
  return std::all_of(items.begin(), items.end(), [&](const auto& item) {
    const Ino ino = inoOfId(item->itemIdentifier().rawValue());
    return ino && nodes_.at(ino)->removed;
  });
}

void NodeTable::keptFolder(const Change& change) {
  Lock lock(*this);
  Node* node = ended(change);
  if (!node) return;
  log("left the folder " + (node->item ? node->item->filename() : change.id) +
      " in the trov: more than an upload that landed late is in it");
  if (const auto known = byId_.find(node->id); known != byId_.end() && known->second == change.ino)
    byId_.erase(known);
  forgetItem(change.ino, *node);
  node->ifEmpty = false;
  noteNode(*node);  // nothing is owed: its note goes
  pend(change.ino);
  changed_.notify_all();
}

}  // namespace trov
