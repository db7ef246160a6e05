// The node table: renames and removals, and the places changes in flight hold.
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

// ---- renames and removals -----------------------------------------------------------

NodeTable::Renaming NodeTable::startRename(Ino parent, const std::string& entry, Ino newParent,
                                           const std::string& newEntry, bool noReplace) {
  Lock lock(*this);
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
            lock.wait();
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

void NodeTable::renamed(const Renaming& plan, const FileProviderItemPtr& item, bool targetBinned,
                        bool unanswered, bool binUnanswered) {
  Lock lock(*this);
  release(plan.places);
  ++ended_;
  touch(plan.id);
  touch(plan.targetId);
  Node* source = find(plan.source);
  Node* target = plan.target ? find(*plan.target) : nullptr;
  if (target) {
    target->busy = false;
    if (binUnanswered) {
      // Removed here; the trov is asked to bin it again (one it has binned
      // already counts as done), and it holds its place until then.
      target->removed = true;
      dropLocal(*target);
      unlinkFromParent(*plan.target, *target);
      track(*plan.target, *target);
      noteNode(*target);
      pend(*plan.target);
    } else if (targetBinned) {
      binned(*plan.target, *target);
    } else {
      noteNode(*target);  // as it was
    }
  }
  if (source) {
    source->busy = false;
    if (plan.target && !targetBinned) source->replaced = 0;  // the target stays
    if (item) {
      setItem(plan.source, *source, item);
      source->placeUnsure = false;
    } else if (unanswered && !source->id.empty()) {
      // The trov may have renamed it: the trov is told again where it
      // goes (where it is here, when the program was told it failed).
      source->placeUnsure = true;
      if (!targetBinned && source->moves == source->movesDone) ++source->moves;
    }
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
  Lock lock(*this);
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
  Lock lock(*this);
  Node* node = ended(plan.places, plan.ino);
  touch(plan.id);
  if (!node) return;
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
  wakeLocked();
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
  if (node.busy || node.retryAt > Steady::now() || !pending_.contains(folder)) return false;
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
  Lock lock(*this);
  return quietUntil_ = Steady::now() + kMayStillLand;
}

void NodeTable::mayStillLand(Ino ino, Node& node) {
  node.landsUntil = Steady::now() + kMayStillLand;
  landing_.insert(ino);
}

}  // namespace trov
