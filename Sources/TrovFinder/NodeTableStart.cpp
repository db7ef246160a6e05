// The node table: what an earlier host left noted.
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
    removeNoteLater(*staged);
    setAside_.push_back({*staged, note.name, reason});
    return;
  }
  removeChangeNote(note.key);
  log("dropped the note of " + note.name + ": " + reason);
}

std::vector<NodeTable::SetAside> NodeTable::takeSetAside() {
  Lock lock(*this);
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
  Lock lock(*this);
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
    removeChangeNote(note.key);
    log("dropped a note of " + note.name + " without bytes: a later note of it stands");
    return;
  }
  removeNoteLater(*staged);
  removeLater(*staged);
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
    if (earlier.changeNoted && (staged || earlier.key != note.key)) removeChangeNote(earlier.key);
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
