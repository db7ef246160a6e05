// The node table: the changes for the trov, when each may start, and their ends.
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

// ---- the changes for the trov -------------------------------------------------------

void NodeTable::letGo(Node& node) {
  if (node.hold && node.hold->letGo()) log("stopped sending " + node.entry + ": it changed first");
}

void NodeTable::pend(Ino ino) {
  pending_.insert(ino);
  // A change that cannot start before the send loop looks again anyway
  // (a new file's moment) wakes nothing: a tree of new files would wake
  // the loop at every close, and each wake looks over every pending node.
  if (const Node* node = find(ino);
      node && lookAgainAt_ && node->failures == 0 && node->retryAt >= *lookAgainAt_)
    return;
  wakeLocked();
}

void NodeTable::wakeLocked() {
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
  const bool lost = lostUpload(node);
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
    if (node.placeUnsure) change.item = nullptr;  // asked of the trov first
    return change;
  }
  if (!node.closed) return std::nullopt;
  change.kind = Change::Kind::upload;
  change.contents = *node.closed;
  // An older host's note says nothing of what its upload sent.
  change.mayAlreadyExist = node.earlier && node.id.empty() && node.key.empty();
  return change;
}

bool NodeTable::createsItem(const Node& node) {
  return !node.removed && node.id.empty() && node.closed && !node.lookAt &&
         !(lostUpload(node) && node.looks == 0);
}

std::optional<NodeTable::Change> NodeTable::nextChange(Steady::time_point& soonest, bool creates) {
  Lock lock(*this);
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
  pending_.wakeDue(now);
  // The parked first uploads are met by the looks that may start one, and
  // by one look a second besides.
  const bool full = creates || now >= fullLookAt_;
  if (!creates && full) fullLookAt_ = now + kFullLookEvery;
  Look look{now};
  std::map<Ino, Ino> waits;  // node → the node whose change it waits for
  for (auto walk = pending_.walk(full); !walk.atEnd();) {
    const Ino ino = walk.ino();
    Node* node = find(ino);
    if (!node) {
      walk.drop();
      continue;
    }
    if (node->busy) {
      walk.next();
      continue;
    }
    // While the host's first uploads fill their slots, the others are passed
    // over before their change is made: there may be thousands.
    if (!creates && node->retryAt <= now && createsItem(*node)) {
      walk.park();
      continue;
    }
    if (walk.fromParked()) walk.wake();
    // A new file waiting out its moment sleeps until then before its change
    // is made (as `waitOf` would): a tree of new files would otherwise cost
    // every look one change made for each of them.
    if (node->failures == 0 && node->retryAt > now) {
      walk.sleep(node->retryAt);
      continue;
    }
    auto change = changeOf(ino, *node);
    if (!change) {
      node->waitingSince = {};
      wentFirst_.erase(ino);
      walk.drop();
      // Nothing left for the trov to follow: its note without bytes goes
      // (also for one kept waiting for its folder).
      if (node->changeNoted && !owesTrov(*node)) noteNode(*node);
      dropIfUnused(ino);
      continue;
    }
    Hold hold = holdOf(*change);
    if (const Wait wait = waitOf(*change, hold, look)) {
      heldBy(ino, *node, wait, look);
      // A failure's pause is its own: nothing else ends it sooner.
      if (wait.what == Wait::retry) {
        walk.sleep(wait.until);
        continue;
      }
      if (wait.until != Steady::time_point{}) soonest = std::min(soonest, wait.until);
      if (wait.what == Wait::change) {
        waits[ino] = wait.on;
        // A ring through it is broken now, not only once nothing else can
        // start: while other changes keep starting, that may be never.
        if (!ringBroken_.count(ino) && breakRing(ringThrough(ino, wait.on, look))) soonest = now;
      }
      walk.next();
      continue;
    }
    if (node->waitingSince != Steady::time_point{} && heldFor(*node, now) >= longWait_)
      log("the change of " + nameOf(ino) + " goes after waiting " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(heldFor(*node, now)).count()) +
          " s" + (node->behindRunning ? ", last behind a call under way" : ""));
    node->busy = true;
    node->waitingSince = {};
    if (ringBroken_.erase(ino))
      wentFirst_.insert(ino);
    else
      wentFirst_.erase(ino);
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
  soonest = std::min(soonest, pending_.nextWake());
  if (!creates && pending_.anyParked()) soonest = std::min(soonest, fullLookAt_);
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
  Lock lock(*this);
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
    node.behindRunning = false;
  }
  const auto held = heldFor(node, now);
  if (held < longWait_) return;
  // Where the waits end is followed only for a change held long: the log
  // says so, at each look, cheaply for the many short waits.
  node.behindRunning = wait.running();
  if (wait.what == Wait::change) {
    const auto [end, endWait] = endOfWaits(wait.on, look);
    node.behindRunning = end && (nodes_.at(end)->busy || endWait.running());
  }
  if (now - node.waitLoggedAt < longWait_) return;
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
    const auto change = pending_.contains(at) ? changeOf(at, *it->second) : std::nullopt;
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
    if (it == nodes_.end() || it->second->busy || !pending_.contains(at) || waits.count(at))
      return {};
    const auto change = changeOf(at, *it->second);
    if (!change) return {};
    const Wait wait = waitOf(*change, holdOf(*change), look);
    if (wait.what != Wait::change) return {};
    waits[at] = wait.on;
    at = wait.on;
  }
  return waits;
}

std::vector<NodeTable::Ring> NodeTable::ringsIn(const std::map<Ino, Ino>& waits) const {
  std::vector<Ring> rings;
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
    // One that went first before and is in the ring again did not end it:
    // another goes, and only once all have gone, the lowest again.
    Ino goes = 0, again = 0;
    std::string names;
    for (auto ring = from; ring != path.end(); ++ring) {
      names += (names.empty() ? "" : ", ") + nameOf(*ring);
      const Node& node = *nodes_.at(*ring);
      if (node.removed && !node.id.empty()) continue;
      Ino& lowest = wentFirst_.count(*ring) ? again : goes;
      if (!lowest || *ring < lowest) lowest = *ring;
    }
    if (!goes) goes = again;
    if (goes && !ringBroken_.count(goes))
      rings.push_back({goes, std::move(names), std::vector<Ino>(from, path.end())});
  }
  return rings;
}

bool NodeTable::breakRing(const std::map<Ino, Ino>& waits) {
  const auto rings = ringsIn(waits);
  for (const auto& [goes, names, members] : rings) {
    // All went first once: they go again in turn, the lowest first.
    if (wentFirst_.count(goes))
      for (const Ino ino : members) wentFirst_.erase(ino);
    ringBroken_.insert(goes);
    log("changes wait for each other in a ring (" + names + "); " + nameOf(goes) + " goes first");
  }
  return !rings.empty();
}

std::function<bool(std::stop_token)> NodeTable::firstSend(const Change& change,
                                                          const std::string& sha256) {
  std::optional<fs::path> noted;
  {
    Lock lock(*this);
    Node* node = find(change.ino);
    if (!node || !node->id.empty() || sha256.empty()) return {};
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
    if (node->closed) noted = DomainRegistry::noteFile(*node->closed);
  }
  // The digest lasts through a crash of the computer before the upload
  // can land: the next start knows the item it made by it. Flushed while
  // the upload begins, not behind the notes of every file closed before it.
  if (!noted) return {};
  return flusher_.flushAhead(*noted);
}

void NodeTable::finish(const Change& change, const FileProviderItemPtr& answer, bool gone,
                       bool unanswered) {
  Lock lock(*this);
  Node* node = ended(change);
  touch(change.id);
  if (!node) return;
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
    node->placeUnsure = false;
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
        if (change.id.empty() && item->parentItemIdentifier().rawValue() != change.parentId) {
          landedElsewhere(change, *node, item);
          followsItsFile(*node);
        } else if (followsItsFile(*node)) {
          // Its item was not where the table had it: the answer says where.
          log("renaming " + change.name + " after sending it: the trov holds it at " +
              item->filename());
        }
        if (node->closed == change.contents) {
          node->closed.reset();
          if (std::exchange(node->earlier, false)) log("sent " + change.name + " again");
        }
        // Newer bytes, if any, now go to the item. Noted before the sent
        // file's note goes, so that a kill between the two leaves the move
        // still owed noted (the later note stands at the next start).
        noteNode(*node);
        dropFile(sent, *node);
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
      if (unanswered && change.kind == Change::Kind::rename && !node->placeUnsure) {
        node->placeUnsure = true;
        noteNode(*node);
      }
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

NodeTable::Node* NodeTable::ended(std::uint64_t places, Ino ino) {
  release(places);
  ++ended_;
  Node* node = find(ino);
  if (node) node->busy = false;
  return node;
}

void NodeTable::found(const Change& change, const FileProviderItemPtr& atName,
                      const std::string& digest, bool failed, const Digested& numbered) {
  Lock lock(*this);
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
  if (node->lookFirst) return lookedBeforeBin(change, *node, atName);
  // Its own: one of its lost uploads' bytes, in an item no other node speaks for.
  const auto isOurs = [&](const FileProviderItemPtr& item, const std::string& sha256) {
    const std::string id = item ? item->itemIdentifier().rawValue() : std::string();
    const auto known = byId_.find(id);
    return item && !sha256.empty() &&
           std::find(node->sent.begin(), node->sent.end(), sha256) != node->sent.end() &&
           id != node->id &&
           (known == byId_.end() || !nodes_.at(known->second)->heldHere() ||
            known->second == change.ino);
  };
  FileProviderItemPtr there = atName;
  std::string sha256 = digest;
  bool ours = isOurs(there, sha256);
  // Not at its name, but numbered beside it: it takes its name from there.
  if (!ours && node->id.empty())
    for (const auto& [item, itsDigest] : numbered)
      if (isOurs(item, itsDigest)) {
        there = item;
        sha256 = itsDigest;
        ours = true;
        break;
      }
  const std::string id = there ? there->itemIdentifier().rawValue() : std::string();
  const auto known = byId_.find(id);
  if (ours && known != byId_.end() && known->second != change.ino) detach(known->second);
  if (node->id.empty()) {
    if (ours) {
      node->id = id;
      byId_[id] = change.ino;
      landingSeen(*node, *there, sha256);
      node->sent.clear();
      node->looks = 0;
      setItem(change.ino, *node, there);
      log("found " + there->filename() +
          " in the trov: an upload whose answer was lost had landed");
      // It goes where the table has it now.
      followsItsFile(*node);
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
        // Not where the table had it: it goes where its file is, first.
        holder.trovAt = at;
        track(known->second, holder);
        if (followsItsFile(holder)) {
          noteNode(holder);
          pend(known->second);
        }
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
  Lock lock(*this);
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
  Lock lock(*this);
  lookAgainAt_ = until;
  while (!woken_ && !stop() && Steady::now() < until) lock.waitUntil(until);
  lookAgainAt_.reset();
  woken_ = false;
}

void NodeTable::wake() {
  Lock lock(*this);
  wakeLocked();
}

void NodeTable::retryNow() {
  Lock lock(*this);
  bool any = false;
  for (const Ino ino : pending_.all())
    if (Node* node = find(ino); node && node->failures > 0) {
      node->retryAt = {};
      any = true;
    }
  pending_.wakeAll();
  if (any) wakeLocked();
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
  for (const Ino ino : pending_.all()) {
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
  Lock lock(*this);
  lock.carryOutAll();
  // Looked at again now and then too: a change may wait for an upload
  // that may still land, and nothing says when that moment has passed.
  while (!idleLocked(writers)) {
    auto next = Steady::now() + std::chrono::milliseconds(250);
    if (until) {
      if (Steady::now() >= *until) return false;
      next = std::min(next, *until);
    }
    lock.waitUntil(next);
  }
  return true;
}

void NodeTable::endWaits() {
  Lock lock(*this);
  waitsEnded_ = true;
  changed_.notify_all();
}

void NodeTable::stopStarting() {
  Lock lock(*this);
  stopped_ = true;
  wakeLocked();
}

std::vector<fs::path> NodeTable::owned(std::vector<fs::path> files) {
  Lock lock(*this);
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

}  // namespace trov
