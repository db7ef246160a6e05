// The node table: what programs write, and the notes that keep it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "NodeTable.hpp"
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

// ---- the write path ----------------------------------------------------------------

int NodeTable::newFile(Ino parent, const std::string& entry, bool exclusive, Ino& ino) {
  Lock lock(*this);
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
  Lock lock(*this);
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
  Lock lock(*this);
  Node* node = find(ino);
  if (!node) {
    removeLater(made);
    return std::nullopt;
  }
  if (node->writing) {  // another writer opened one meanwhile: both write it
    removeLater(made);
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
  Lock lock(*this);
  const Node* node = find(ino);
  return node ? node->digest : nullptr;
}

std::shared_ptr<std::atomic<bool>> NodeTable::writersNote(Ino ino) {
  Lock lock(*this);
  const Node* node = find(ino);
  return node ? node->noteStands : nullptr;
}

void NodeTable::markDirty(Ino ino) {
  Lock lock(*this);
  Node* node = find(ino);
  if (!node) return;
  node->dirty = true;
  node->written = std::chrono::system_clock::now();
  // Bytes written after a close noted the file: the note no longer stands
  // for closed bytes. The closed ones before it (if any) stand again.
  if (node->writing && std::exchange(node->writingNoted, false)) {
    removeNoteLater(*node->writing);
    if (node->noteStands) *node->noteStands = false;
    if (!node->closed) noteNode(*node);  // a closed file's note is as current
  }
}

void NodeTable::hashBeforeClose(Ino ino) {
  std::shared_ptr<RunningDigest> digest;
  fs::path file;
  {
    Lock lock(*this);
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
  Lock lock(*this);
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
    node->writingNote.reset();
    node->noteStands.reset();
    dropIfUnused(ino);
    return false;
  }
  timingMark("host: last writer closed");
  const auto older = std::exchange(node->closed, std::exchange(node->writing, std::nullopt));
  const bool openNoteStands = std::exchange(node->writingNoted, false);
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
  // Noted to last through a crash of the computer too (flushed in a
  // moment, away from the lock): the close did not wait for that. The note
  // the flush wrote is kept where it still stands and says the same.
  noteNode(*node, false, openNoteStands);
  node->writingNote.reset();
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
  Lock lock(*this);
  Node* node = find(ino);
  if (!node || node->writing != open || !node->writingNoted || node->removed) {
    removeLater(kept);  // written again meanwhile: that close was not the last
    return;
  }
  const auto older = std::exchange(node->closed, kept);
  node->earlier = false;
  node->writingNoted = false;
  // The kept bytes' note is later than the open file's, which goes after it.
  noteNode(*node);
  removeNoteLater(open);
  if (node->noteStands) *node->noteStands = false;
  dropFile(older, *node);
  readyToSend(ino, *node);
}

void NodeTable::noteWritten(Ino ino) {
  Lock lock(*this);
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
  Lock lock(*this);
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

bool NodeTable::staysInTrov(const Node& node) {
  return !node.removed && !node.busy && !node.id.empty() && !node.lookAt &&
         node.moves == node.movesDone;
}

bool NodeTable::followsItsFile(Node& node) {
  if (!staysInTrov(node) || intended(node) == node.trovAt) return false;
  ++node.moves;
  return true;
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
  // Its running change may move it in the trov before the next note, or
  // one whose answer was lost may have.
  note.moving = (node.busy || node.placeUnsure) && !node.id.empty();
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
// computer once the flusher has had it (within seconds, as the system
// writes what programs write; before a first upload begins); the notes a
// program's call waits for (an open file's, one without bytes) through the
// host's death.
void NodeTable::noteNode(Node& node, bool openOnly, bool openNoteStands) {
  noteAs(node, noteOf(node), owesTrov(node), openOnly, openNoteStands);
}

fs::path NodeTable::writeStagedNote(const fs::path& file, const DomainRegistry::UnsentNote& note) {
  const fs::path written = DomainRegistry::noteFile(file);
  spares_.replace(written, DomainRegistry::noteText(note, file));
  return written;
}

void NodeTable::noteAs(Node& node, DomainRegistry::UnsentNote note, bool change, bool openOnly,
                       bool openNoteStands) {
  const bool closed = node.closed && !node.removed;
  const bool open = node.writing && node.writingNoted && !node.removed;
  change = change && !closed && !open;
  if (!closed && !open && !change) {
    if (std::exchange(node.changeNoted, false)) removeChangeNote(node.key);
    return;
  }
  if (node.key.empty()) node.key = Uuid::random().uuidString();
  note.key = node.key;
  // Written once the lock is let go (see NoteWrites), in this order.
  const auto write = [&](std::uint64_t seq,
                         std::function<void(const DomainRegistry::UnsentNote&)> writing,
                         std::string what) {
    note.seq = seq;
    notes_.put([this, note, writing = std::move(writing), what = std::move(what)] {
      try {
        writing(note);
      } catch (const std::exception& error) {
        log("could not note where " + what + " goes: " + error.what());
      }
    });
  };
  // The open file's note is later than the closed one's: it stands for
  // newer bytes. It is also written first, so that a kill between the two
  // never leaves the closed one's new note later than the open one's old
  // one. The closed one is flushed to the disk away from the lock (see
  // NoteFlusher).
  const bool bothNoted = closed && !openOnly;
  const std::uint64_t closedSeq = bothNoted ? ++seq_ : 0;
  if (open) {
    node.writingNote = note;
    write(
        ++seq_,
        [this, file = *node.writing](const DomainRegistry::UnsentNote& n) {
          writeStagedNote(file, n);
        },
        node.writing->string());
  }
  // The last writer's close, where its flush's note (the latest of the
  // node's) already says all this: that note only goes to the flusher.
  const auto unchanged = [&] {
    if (!openNoteStands || !node.writingNote) return false;
    auto noted = *node.writingNote;
    noted.seq = note.seq;
    return noted == note;
  };
  if (bothNoted && unchanged())
    notes_.put([this, file = DomainRegistry::noteFile(*node.closed)] { flusher_.add(file); });
  else if (bothNoted)
    write(
        closedSeq,
        [this, file = *node.closed](const DomainRegistry::UnsentNote& n) {
          flusher_.add(writeStagedNote(file, n));
        },
        node.closed->string());
  if (change) {
    write(
        ++seq_,
        [this](const DomainRegistry::UnsentNote& n) {
          spares_.replace(DomainRegistry::changeNoteFile(unsent_, n.key),
                          DomainRegistry::noteText(n));
        },
        note.name);
    node.changeNoted = true;
  } else if (std::exchange(node.changeNoted, false)) {
    removeChangeNote(node.key);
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
    // One with no move of its own to make stays: nothing waits for it.
    if (node.trovAt == slot && intended(node) != node.trovAt && !staysInTrov(node)) return ino;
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

}  // namespace trov
