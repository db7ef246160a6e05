#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FileSweeper.hpp"
#include "LateLandings.hpp"
#include "NoteFlusher.hpp"
#include "NoteWrites.hpp"
#include "PendingChanges.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderExtension.hpp"
#include "Platform/Files.hpp"
#include "Platform/SpareFiles.hpp"
#include "TrovProvider/DomainRegistry.hpp"

namespace trov {

class FinishHold;
class RunningDigest;

// The moment a new file is held before it may land.
struct NewFileHold {
  std::chrono::milliseconds length{300};
  // A file this large begins its upload as soon as it is closed, and only
  // its landing waits the moment out: its send takes longer than the
  // moment. A smaller one waits it out before its upload begins, so that a
  // tree of small files does not tie up every sending thread waiting.
  std::uintmax_t sendWhileHeldFrom = 64u << 20;
};

// The mount's model of every item the kernel knows: one node per inode
// number, with the folder tree as the kernel sees it, the trov's last word
// on the item, the bytes written here and not yet sent, and the one change
// under way with the service.
//
// The write path of a file, in order:
//   open for writing   a fresh file in the unsent folder (a copy of the
//                      current bytes, or empty for O_TRUNC), or the one
//                      already open; no note, so a host killed now drops it
//                      at its next start and never sends half a file
//   close              a close of a descriptor that wrote (the kernel's
//                      FLUSH, which close() waits for; RELEASE comes only
//                      after close() has returned) notes the open file
//                      before close() returns: a host killed after it sends
//                      those bytes at its next start. A write through any
//                      descriptor after that takes the note back before it
//                      is answered (a shell's redirection closes its first
//                      descriptor before the program writes through the
//                      second), so a note only ever stands for closed bytes
//   close (the last)   that file becomes the node's closed file and gets its
//                      note, and the closed bytes before it go; it is what
//                      the next upload sends. A closed file
//                      is never written again: a later writer copies it.
//                      A new file lands only after a moment unchanged (see
//                      FinishHold): a large one's upload begins at once and
//                      only its finish waits; a rename, an unlink or new
//                      bytes within the moment stop that upload, and the
//                      file is sent as it then is
//   rename             edits the table at once; an item with a trov
//                      identifier and nothing in its way is renamed in the
//                      trov before the call answers (over an item of the
//                      trov: that item is binned, then the source renamed),
//                      any other (a busy file, a folder with changes running
//                      below it, one saved over a file not yet sent, one
//                      going to a name the trov still gives an item the
//                      table is moving away) is renamed in the trov once
//                      those have ended
//   unlink, rmdir      a never-sent file is dropped and never lands; a file
//                      whose first upload runs is binned when it lands; a
//                      folder with changes still running below it, or with
//                      items the trov holds in it still to move out, is
//                      binned in the trov once they have ended
//   mkdir              the trov makes the folder before the call answers,
//                      once no change in flight moves a folder above it
// Every change the table has answered and the trov not yet followed is
// noted in the unsent folder before the answer (DomainRegistry's notes):
// each note says all the table knows of its node (where it goes, where
// the trov has it, what it removed, the digests of first uploads whose
// item it has not heard of) under the node's key and a sequence number,
// and the next start takes each node's latest note. So what a killed host
// answered is carried out after it: closed bytes, renames, removals. A
// rename over an item of the trov is noted as done before the trov is
// asked, and is finished by the next start if the host dies midway.
// The trov's names are claimed in order: a change that would put a node
// where the trov still holds another of the table's items that is leaving
// (removed or moved here, its change not yet carried out) waits for that
// one, so the host never numbers a name against its own file. An upload
// whose answer was lost may land at any time: its digest, noted before it
// began, lets the next start (or a numbered landing) know the item as its
// own. It lands at the path it began with, however late: where a folder of
// that path has moved since, the trov makes that folder again. So the path
// and the folders above it then are noted with the digest, and an upload
// that ended unanswered (or that an earlier host's note says began) is
// awaited (LateLandings) until the feed shows an item of those bytes at
// that path; what landed before this host read the feed is looked for along
// the path once. Its node takes it, if still without an item, and moves it
// where it is; else it goes to the bin. The folders above it that were
// not there when it began and that no program here made are the trov's
// making: each goes to the bin once nothing but what goes too is in it.
// The trov names places by path: an upload lands at the path it began
// with, and making a folder (or landing a file) in a folder the trov no
// longer holds at that path makes the folder again there. So every change
// in flight holds the places it names: it reads the folders above its item,
// where the trov holds it and where the table shows it (a new item: above
// its place), and it moves the item whose place it changes (a rename, a
// move, a bin). No change starts while another in flight moves a folder it
// reads or an item it moves, or reads an item it moves; the changes a
// program's call makes the trov carry out at once on the kernel's thread (a
// new folder, a rename or a removal) hold their places the same way, and a
// rename or removal that cannot go at once is left to the sending pool. Each
// change takes the item's name and folder from the table when it starts, and
// the extension reads their paths by identifier then, so every change is sent
// with the places its item and parent have at that moment. On top of that:
// a folder's own change goes before changes below it that have not started
// (once nothing but the changes running below it holds it back), and a
// removal below a folder goes before the folder's rename; a folder is binned
// only once every item the trov holds below it and the table shows elsewhere
// has moved out, and an item moved into a folder the trov still holds below
// it waits for that folder to move out first. An upload that ended without
// an answer (or that an earlier host may have had under way) may still land
// at the path it began with: the folders above it are not moved until the
// moment it could land has passed.
// A rename over an item of the trov bins the item first and then gives the
// source its name (never a numbered name between); the source's note names
// the item it replaces, so that a host killed between the two has the next
// start finish both: it bins the item the trov then holds at that place, and
// nothing else. An earlier host's removal, too, bins the item only where
// the trov held it when it was noted.
// What an earlier host left noted in the unsent folder is the table's from
// the start (`adoptNotes`): each file is a node with closed bytes, shown in
// its folder from the moment the table knows that folder, and sent as any
// other. Nothing else sends from the unsent folder.
// Each node has at most one change with the service at a time (`busy`),
// and each change takes the node's current name, place and closed bytes
// when it starts (`nextChange`), so a rename, an overwrite or an unlink
// meeting a running upload is carried out after it, once, with what the
// node holds then.
// One item of the trov is one node. A node moved or removed here while the
// trov has yet to follow is still in its old folder there, and its changes
// name that folder's path: its place there stays held (`heldInTrov_`) until the
// trov has followed, so the folder's own rename or bin waits for it, its
// change waits for the folder's, and nothing new goes in at its old place
// meanwhile (the trov would answer with the item it holds there, as it does
// for a folder made where one is, or a file of the same bytes). A listing
// asked before a change of this table ended does not speak for the items
// that change touched, and moves no node; an item the feed says moved
// leaves its old place at once. So a removal reaches the trov only for the
// item the trov holds where the program removed it (and the extension
// bins nothing that is no longer where the table saw it).
//
// Threads: the FUSE workers (lookups, attributes, opens, writes, renames),
// the download pool (what a fetch brought), the sending pool (`nextChange`
// and `finish`), the change-feed thread and the host's control requests.
// One mutex guards every field of every node, the id index, the earlier
// host's files waiting for their folder, the set of nodes with work
// pending and the places changes in flight hold; it is never held across
// a service call, a download or a copy of a file (a caller that must wait
// for places waits on the condition, the lock let go). Methods take it
// themselves; `locked` runs a caller's code under it for the few reads that
// span several fields.
class NodeTable {
 public:
  using Ino = std::uint64_t;
  // A place in the trov: the folder's identifier and the item's name.
  using Place = std::pair<std::string, std::string>;
  static constexpr Ino root = 1;  // FUSE_ROOT_ID
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  struct Node {
    // Where the kernel sees it.
    Ino parent = 0;  // 0: in no folder any more (removed, or gone from the trov)
    std::string entry;
    bool folder = false;
    std::uint64_t lookups = 0;  // the kernel's references: lookups less forgets
    bool listed = false;        // a folder whose children were read from the trov
    // A folder: how far the table's changes had come when the listing that
    // may have sent its first page ahead was asked (kNever: none since).
    std::uint64_t pagedAsOf = kNever;
    std::map<std::string, Ino> children;

    // What the trov holds.
    std::string id;            // empty while a new file waits for its first upload
    FileProviderItemPtr item;  // the service's last answer about it

    // Bytes written here.
    std::optional<std::filesystem::path> writing;  // open for writing
    bool writingNoted = false;                     // a writer's close noted `writing`
    // The note last written for `writing` (its sequence number aside).
    std::optional<DomainRegistry::UnsentNote> writingNote;
    std::shared_ptr<RunningDigest> digest;  // of `writing`, as its writers write it
    int writers = 0;
    bool dirty = false;                           // the writers changed `writing`
    std::optional<std::filesystem::path> closed;  // noted, waiting to be sent
    bool earlier = false;  // `closed` is an earlier host's: the trov may have it already
    // An earlier host's file whose folder (this identifier) the table has
    // not met yet: it waits outside the tree until then.
    std::string waitingIn;
    std::optional<Date> written;  // when the bytes shown were written
    // Shared with its writers: the open file's note stands, and their next
    // write takes it back.
    std::shared_ptr<std::atomic<bool>> noteStands;

    // What its notes say.
    std::string key;            // of its notes (empty until first noted)
    std::string earlierName;    // an earlier host's node: its name in the note
    std::uint64_t noteSeq = 0;  // an earlier host's node: of the note it came from
    bool changeNoted = false;   // has a note without bytes
    // Removed by an earlier host's note without the trov's word on it:
    // binned only if the trov holds it at `trovAt` when looked at there.
    bool lookFirst = false;
    // Where the trov has it (or where its first upload went), once known.
    std::optional<Place> trovAt;
    // Digests of its first uploads while the item they make is not known,
    // and the looks for it since its last upload began.
    std::vector<std::string> sent;
    std::vector<DomainRegistry::FirstUpload> begun;  // where those began, when known
    int looks = 0;
    // Given a numbered name: the place whose holder is looked at (an
    // earlier upload of its own may stand there).
    std::optional<Place> lookAt;
    // A rename of it ended without the trov's answer: the trov may have
    // carried it out. Its next rename asks the trov where it has it, and
    // its notes say it may have moved, until the trov answers for it.
    bool placeUnsure = false;

    // Changes for the trov.
    bool busy = false;                             // a change with the service runs
    std::optional<std::filesystem::path> sending;  // the closed file an upload reads
    // Where a running first upload puts it in the trov.
    std::optional<Place> sendingTo;
    std::uint64_t moves = 0;      // local renames and moves that the trov must follow
    std::uint64_t movesDone = 0;  // of them, the ones carried out
    bool removed = false;         // unlinked here: what the trov got goes to its bin
    int failures = 0;             // changes that failed in a row
    std::chrono::steady_clock::time_point retryAt{};
    // A new file may land from then on; its running upload's hold of it.
    std::chrono::steady_clock::time_point heldUntil{};
    std::shared_ptr<FinishHold> hold;
    // An upload of it that ended unanswered may still land until then.
    std::chrono::steady_clock::time_point landsUntil{};
    // The node whose item of the trov a rename of it replaces (binned first).
    Ino replaced = 0;
    // Since when its next change may not start (it waits for another
    // node's, a change under way, a moment or its next try), and when that
    // was last logged; the table's `sendsBusyFor_` then, and whether the
    // last look of a long wait found it behind a call under way.
    std::chrono::steady_clock::time_point waitingSince{};
    std::chrono::steady_clock::time_point waitLoggedAt{};
    std::chrono::steady_clock::duration sendsBusyAtWait{};
    bool behindRunning = false;
    // A removed folder the trov made again for an upload that landed late:
    // binned only while it holds nothing but what the table bins too.
    bool ifEmpty = false;

    bool hasLocalBytes() const { return writing || closed || sending; }
    // The table, not the trov, says where this node is and what it holds.
    bool heldHere() const {
      return busy || removed || hasLocalBytes() || moves != movesDone || id.empty();
    }
  };

  // One change for the trov, taken by `nextChange` with the node marked busy.
  struct Change {
    // `find`: look in the folder for an item an earlier upload made, or
    // for what holds the name the trov numbered.
    enum class Kind { upload, rename, bin, find } kind;
    Ino ino = 0;
    std::string id;            // empty: the upload creates the item
    FileProviderItemPtr item;  // null for a rename: asked first
    std::string name;          // in the trov
    std::string parentId;      // the folder's identifier
    std::string sha256;        // a first upload's, as noted (`firstSend`)
    std::filesystem::path contents;
    bool mayAlreadyExist = false;  // an earlier host may have sent it and lost the answer
    std::uint64_t moves = 0;       // the node's moves when the change was taken
    // An upload that may not land before it is waited out (null: at once).
    std::shared_ptr<FinishHold> hold;
    std::uint64_t places = 0;  // its hold on the places it names, while it runs
    bool ifEmpty = false;      // a bin: only while the folder holds nothing else
  };

  // `unsent`: the folder of staged files and their notes; `spares`, where
  // spare files for the notes are kept (see SpareFiles; none: notes are
  // written through temporary files). A change held longer than `longWait`
  // is logged with what holds it, once a while.
  NodeTable(std::filesystem::path unsent, std::function<void(const std::string&)> log,
            NewFileHold hold = {}, std::chrono::milliseconds longWait = kLongWait,
            std::filesystem::path spares = {});
  static constexpr std::chrono::milliseconds kLongWait = std::chrono::minutes(1);

  // Runs `read` with the lock held and a lookup of nodes (null when
  // unknown), for reads that span several nodes.
  template <class Read>
  auto lockedTree(Read&& read) {
    std::lock_guard lock(mutex_);
    return read([this](Ino ino) -> const Node* {
      const auto it = nodes_.find(ino);
      return it == nodes_.end() ? nullptr : it->second.get();
    });
  }
  // Runs `read` with the lock held and the node, or null when unknown.
  template <class Read>
  auto locked(Ino ino, Read&& read) {
    return lockedTree([&](const auto& node) { return read(node(ino)); });
  }

  // ---- the tree ----
  std::optional<Ino> child(Ino parent, const std::string& entry);
  std::optional<Ino> inoOf(const std::string& id);
  std::string idOf(Ino ino);
  // Whether a folder's children are known; ENOENT, ENOTDIR or 0 and its
  // id, and how far the table's changes had come (`asOf`, for applyListing).
  int listingWanted(Ino folder, bool& wanted, std::string& id, std::uint64_t& asOf);
  // Takes a listing of the trov for `folder` (child entries by identifier).
  // Nodes the table holds authority over keep their place. A listing that
  // may be older than a change with the trov that has ended since (`asOf`,
  // or the parent's listing that sent its first page ahead) removes nothing
  // and is asked again next time: the change may be what it lacks.
  void applyListing(Ino folder, const std::map<std::string, FileProviderItemPtr>& byId,
                    const std::map<std::string, std::string>& entryToId,
                    std::optional<std::uint64_t> asOf = std::nullopt);
  // A listing made for the table's own use (not applyListing) may leave
  // the first pages of the child folders it names with the extension,
  // which answers their next listing with them: those listings are as old
  // as this one (`asOf`: changesEnded() when it was asked).
  std::uint64_t changesEnded();
  void pagesSentAhead(const std::vector<std::string>& folderIds, std::uint64_t asOf);
  // A folder the trov makes now, on the caller's thread: waits while the
  // trov still holds another node of the table at its place (moved or
  // removed here, the trov not yet following, so that what is made there is
  // new) or a change in flight moves a folder above it, then holds the
  // folders above it until `madeFolder`. ENOENT for an unknown folder,
  // EEXIST for a taken entry, EIO when the place stays held for a minute or
  // the mount is ending.
  struct FolderMaking {
    int error = 0;
    std::uint64_t places = 0;
    std::string awaited;  // its path, awaited until the trov answers (see madeLate)
  };
  // `evenFailed`: also waits for a holder whose change failed and waits to
  // go again (the trov answered with the folder it still holds there, so
  // it can be reached and that change may go now).
  FolderMaking startFolder(Ino parent, const std::string& entry, bool evenFailed = false);
  // The trov made it (`item`; null: it failed): its node, new and empty; 0
  // when the trov answered with a folder of this table that it still holds
  // there while the table shows it elsewhere.
  Ino madeFolder(const FolderMaking& making, const FileProviderItemPtr& item, Ino parent,
                 const std::string& entry);
  // A folder made again where one was removed whose bin still waits for the
  // changes below it: that folder stays in the trov and is shown again.
  std::optional<Ino> revive(Ino parent, const std::string& entry);
  // The entries of a folder, with "." and "..".
  std::optional<std::vector<std::pair<std::string, Ino>>> entries(Ino folder);
  void fillAttributes(Ino ino, const Node& node, bool readOnly, struct stat& st) const;
  // Attributes, counting a lookup when `lookup`; false when unknown.
  bool attributes(Ino ino, bool lookup, bool readOnly, struct stat& st);
  void forget(Ino ino, std::uint64_t count);
  void countLookup(Ino ino);
  void unforget(Ino ino);  // a reply the kernel never got
  void setMountTime(Date when) { mountTime_ = when; }

  // ---- the feed of the trov's changes ----
  struct FeedResult {
    std::vector<std::pair<Ino, std::string>> entriesGone;
    std::vector<Ino> inodes;
  };
  // `asOf`: the count of ended changes (changesEnded) when the feed was
  // read; a record read before a change of the table's own ended is older
  // than what the table holds.
  void applyUpdated(const FileProviderItemPtr& item, FeedResult& out,
                    std::optional<std::uint64_t> asOf = std::nullopt);
  void applyDeleted(const std::string& id, FeedResult& out);
  void forgetListings(FeedResult& out);

  // ---- the write path ----
  // A node for a new file at `entry` (or the one there); EEXIST when
  // `exclusive` and one is there, EISDIR for a folder.
  int newFile(Ino parent, const std::string& entry, bool exclusive, Ino& ino);
  // What a new writer starts from: the open file (counted in), or else
  // `copyFrom` to copy (the closed bytes; none for the trov's bytes or none
  // at all) and `fromTrov` when the trov's bytes are wanted first.
  struct WriteStart {
    int error = 0;
    std::optional<std::filesystem::path> open;  // already open: join it
    std::optional<std::filesystem::path> copyFrom;
    bool fromTrov = false;
  };
  WriteStart startWriting(Ino ino, bool truncate);
  // The fresh file `made` becomes the node's open file (or joins the one
  // another writer made meanwhile, and `made` is deleted); the path written.
  // `empty`: `made` holds no bytes, so its writers' digest starts with it.
  std::optional<std::filesystem::path> opened(Ino ino, const std::filesystem::path& made,
                                              bool truncate, bool empty = false);
  // The running digest of the node's open file, which its writers feed.
  std::shared_ptr<RunningDigest> writersDigest(Ino ino);
  // Whether the open file's note stands (its writers' next write calls markDirty).
  std::shared_ptr<std::atomic<bool>> writersNote(Ino ino);
  // The open file changed: a note that stood for it is taken back.
  void markDirty(Ino ino);
  // A writer that wrote closed a descriptor (not necessarily its last):
  // its open file is noted, lasting through the host's death.
  void noteWritten(Ino ino);
  // Before the last writer's close: what its digest has still to read is
  // read without the table's lock, which the close then takes only briefly.
  void hashBeforeClose(Ino ino);
  // A writer closed; the last one's bytes become the closed file, noted,
  // with the digest its writers made vouched for (see TrovUploader::vouch).
  // True when a change is now pending.
  bool closeWriter(Ino ino);
  // A writer joins the open file while its note stands (its writers have
  // all closed it, and the last release may still be on its way): `kept`,
  // a copy of `open`, becomes the closed file with that note, so the
  // joining writer's bytes never take back bytes whose close returned.
  void keepClosed(Ino ino, const std::filesystem::path& open, const std::filesystem::path& kept);
  // What a read shows: the open or closed bytes here; none: the trov's.
  std::optional<std::filesystem::path> localBytes(Ino ino);

  // ---- renames and removals ----
  struct Renaming {
    int error = 0;
    Ino source = 0;
    std::optional<Ino> target;
    bool sync = false;  // the trov renames now, on the caller's thread
    Ino newParent = 0;
    std::string newEntry;
    // Filled when `sync`: what to ask.
    std::string id, newName, newParentId, targetId;
    FileProviderItemPtr item, targetItem;
    std::uint64_t places = 0;  // held until `renamed`
  };
  // Plans `rename`; with `sync` the source (and a target with an id) are
  // claimed busy and the caller asks the trov (the target's bin first, then
  // the source's rename), then calls `renamed`. Without, the table has
  // already done it and the trov follows. Waits only while a new file saved
  // over an item of the trov, or that item, is busy.
  Renaming startRename(Ino parent, const std::string& entry, Ino newParent,
                       const std::string& newEntry, bool noReplace);
  // The trov renamed the source (`item`; null: it did not), after binning
  // the target when `targetBinned`. A source not renamed over a binned
  // target still takes its place here, and the trov follows later.
  // `unanswered`: the rename was asked and its answer never came.
  // `binUnanswered`: so was the target's bin; it goes again, and the
  // source's rename after it.
  void renamed(const Renaming& plan, const FileProviderItemPtr& item, bool targetBinned,
               bool unanswered = false, bool binUnanswered = false);
  struct Removal {
    int error = 0;
    Ino ino = 0;
    bool sync = false;  // bin it in the trov now (claimed busy)
    std::string id;
    FileProviderItemVersion version;
    std::uint64_t places = 0;  // held until `removed`
  };
  // A node the trov does not hold where the program removed it is removed
  // here only: the trov's item stays where it is.
  Removal startRemove(Ino parent, const std::string& entry, bool folder);
  void removed(const Removal& plan, bool binned);

  // ---- the changes for the trov ----
  // The next change of a node with work pending and its time come; marks
  // it busy. `soonest` comes down to when a change that failed may go again.
  // With `creates` false, no first upload (a create of the trov's) is
  // taken: the host keeps one of the extension's create slots free.
  std::optional<Change> nextChange(std::chrono::steady_clock::time_point& soonest,
                                   bool creates = true);
  // The host's senders are all busy: no change is looked at until one
  // ends, and that time is not counted as a change's hold.
  void sendsAllBusy();
  // A first upload is about to begin with bytes of this digest: noted
  // before anything can land. The note is then flushed to the disk; the
  // wait returned (none when nothing was noted) ends once it is, and the
  // upload lands only after it (see FinishHold::after).
  std::function<bool(std::stop_token)> firstSend(const Change& change, const std::string& sha256);
  // The change ended with `item` (null: failed, `gone`: the trov has not
  // got the item; an upload whose hold was let go is no failure and goes
  // again at once; `unanswered`: it failed without the trov's answer, and
  // an upload may still land). Wakes `waitForChanges`.
  void finish(const Change& change, const FileProviderItemPtr& item, bool gone,
              bool unanswered = false);
  // A `find` ended: what the folder holds under the name (null: nothing)
  // with its digest, or `failed` when the folder could not be read.
  // `numbered`: the files beside it under the numbered names the trov
  // tries for that name, with their digests (a lost upload that found the
  // name taken landed under one).
  using Digested = std::vector<std::pair<FileProviderItemPtr, std::string>>;
  void found(const Change& change, const FileProviderItemPtr& there, const std::string& sha256,
             bool failed, const Digested& numbered = {});
  // The trov's word on an item fetched for reading, unless the table speaks for it.
  void refreshItem(Ino ino, const FileProviderItemPtr& item);
  // Blocks until a change may be ready, `until` or a wake.
  void waitForWork(std::chrono::steady_clock::time_point until, const std::function<bool()>& stop);
  void wake();
  // Failed changes are tried again at once (the connection came back).
  void retryNow();
  // Waits until no change runs and none is ready to go; with `writers`,
  // also until no file is open for writing (whose close makes a change).
  // False when `until` came first.
  bool waitUntilIdle(bool writers = false,
                     std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // The host is ending: no change starts any more; what waits stays noted.
  void stopStarting();
  // The mount is going: a program's call waiting on the table answers EIO.
  void endWaits();
  // Takes what an earlier host left noted (see the class comment): its
  // staged files with their notes, and its notes without bytes. Of one
  // item's notes only the latest stands (the newer bytes, for an older
  // host's notes without a sequence number) and the others are dropped,
  // and said so; the rest are taken in the order of their sequence
  // numbers, the order of the calls that made them. Every note is read
  // before the table writes one, and what it writes is numbered after all
  // it read. A replacement a note names bins only the item the trov holds
  // at the note's name in the note's folder. False when `stop` came
  // before all were taken: what was not taken stays noted.
  bool adoptNotes(std::vector<std::pair<std::filesystem::path, DomainRegistry::UnsentNote>> staged,
                  std::vector<DomainRegistry::UnsentNote> changes, std::stop_token stop = {});
  // One of them at a time.
  void adoptUnsent(const std::filesystem::path& staged, const DomainRegistry::UnsentNote& note);
  void adoptChange(const DomainRegistry::UnsentNote& note);

  // ---- uploads that land late (see LateLandings) ----
  // Keeps what tells them in `folder` (the domain's state folder), and
  // reads what earlier hosts kept there.
  void keepLandingsIn(const std::filesystem::path& folder);
  // Whether every item of a folder's listing goes to the bin too (a bin
  // `ifEmpty` goes only then).
  bool holdsOnlyWhatGoes(const std::vector<std::shared_ptr<const FileProviderItem>>& items);
  // A bin `ifEmpty` found more in the folder: it stays in the trov, and
  // the table lets it be.
  void keptFolder(const Change& change);
  // The paths (under the domain's top) to look along once the feed's place
  // is taken, for what earlier hosts' uploads landed before it; and what a
  // look along `path` found there, from the top down (as the feed's items
  // are taken).
  std::vector<std::string> landingsToLookFor();
  void lookedAlong(const std::string& path, const std::vector<FileProviderItemPtr>& items,
                   FeedResult& out);
  // The host before this one died with requests under way, which the trov
  // may still carry out for a moment: nothing is moved, renamed or binned
  // in the trov before that moment has passed. When it will have.
  std::chrono::steady_clock::time_point earlierHostDied();
  // Of files of the unsent folder, those that hold bytes of a node, or a
  // node's note without bytes, now or to come (the start drops the others).
  std::vector<std::filesystem::path> owned(std::vector<std::filesystem::path> files);
  // An earlier host's file whose note cannot stand (it names the trov's top
  // folder as its item, or the item as its own folder): kept out of the
  // table, for the host to keep where a person finds it.
  struct SetAside {
    std::filesystem::path staged;
    std::string name;    // as its note names it
    std::string reason;  // why its note cannot stand
  };
  std::vector<SetAside> takeSetAside();

 private:
  Node* find(Ino ino);
  Ino adopt(const FileProviderItemPtr& item, Ino parent, const std::string& entry);
  void unlinkFromParent(Ino ino, Node& node);
  // Puts the node at `entry` in `parent` (a folder of the table).
  void place(Ino ino, Node& node, Ino parent, const std::string& entry);
  void detach(Ino ino);
  void binned(Ino ino, Node& node);
  void dropIfUnused(Ino ino);
  // The node's closed file is new: it goes after the new file's moment.
  void readyToSend(Ino ino, Node& node);
  // Removes a file and its note; an upload still reading it keeps the bytes.
  void dropFile(const std::optional<std::filesystem::path>& file, const Node& node);
  // A file of the unsent folder removed (by the sweeper, once the notes
  // decided before it are written), or a note, once the lock is let go
  // (see NoteWrites).
  void removeLater(const std::filesystem::path& file);
  void removeNoteLater(const std::filesystem::path& file);  // the note of staged `file`
  // Away from the lock: writes the note of staged `file`; its path.
  std::filesystem::path writeStagedNote(const std::filesystem::path& file,
                                        const DomainRegistry::UnsentNote& note);
  void removeChangeNote(const std::string& key);
  // The node's bytes here are not to be sent: the closed file goes, and the
  // open one (written until its writers close it) loses its note.
  void dropLocal(Node& node);
  // Notes all the node holds and the trov has yet to follow: on its closed
  // and noted open files, or else (a removal, a rename) in a note of its
  // own, which goes once nothing is left to follow. `openOnly`: the open
  // file's note alone.
  // `openNoteStands`: the last writer's close, while the note its flush
  // wrote for the file still stands.
  void noteNode(Node& node, bool openOnly = false, bool openNoteStands = false);
  // Writes `note` on the node's noted files, or as its note without bytes
  // when it has none or `change` says so.
  void noteAs(Node& node, DomainRegistry::UnsentNote note, bool change, bool openOnly = false,
              bool openNoteStands = false);
  DomainRegistry::UnsentNote noteOf(const Node& node) const;
  // Whether the node has a change for the trov that no noted file stands for.
  bool owesTrov(const Node& node) const;
  // Where the table has the node in the trov's terms; none once removed.
  std::optional<Place> intended(const Node& node) const;
  // The node is an item of the trov with no change under way or to go
  // that could move it there: it stays where the trov has it.
  static bool staysInTrov(const Node& node);
  // The trov holds the node's item elsewhere than the table has it, and it
  // stays there: a move is added, so that the item goes where its file is
  // (and no change waits for it to leave that place).
  bool followsItsFile(Node& node);
  void setItem(Ino ino, Node& node, const FileProviderItemPtr& item);
  // The node is no longer the trov's item it was (the item is another
  // node's, or stays where the program did not remove it): it holds no
  // place in the trov.
  void forgetItem(Ino ino, Node& node);
  // ---- the trov places held by items the table shows elsewhere ----
  // A node moved or removed here before the trov has followed still holds
  // its place in the trov (`trovAt`), as does a first upload under way for
  // a node moved or removed since it began (`sendingTo`). Each such node is
  // filed under those places, by place and by node, until the change that
  // frees them lands or is given up (the node's places then agree, or it
  // forgets its item). `track` files a node again whenever its place here
  // or in the trov changes, and a node that leaves the table leaves the
  // index; what reads the index looks at the node again, so one filed a
  // moment too long holds nothing.
  struct HeldInTrov {
    std::map<Place, std::set<Ino>> byPlace;
    std::map<Ino, std::vector<Place>> byNode;  // the lowest node first
    void file(Ino ino, std::vector<Place> places);
    // The nodes filed at `slot`; null: none.
    const std::set<Ino>* at(const Place& slot) const;
  };
  // Files the node under the places the trov holds for it while the table
  // shows it elsewhere or nowhere (none: out of the index).
  void track(Ino ino, const Node& node);
  // The node (not `by`) that holds `slot` in the trov and is leaving it.
  std::optional<Ino> leaving(const Place& slot, Ino by) const;
  // The node leaving `slot` that a change of `ino` into it waits for; 0: none.
  Ino claimHolder(Ino ino, const Place& slot) const;
  // A node removed here, outside the tree, whose item (or lost upload, at
  // `at`) the trov is to bin.
  Ino addRemoved(const std::string& id, const FileProviderItemPtr& item,
                 const std::optional<Place>& at, const std::vector<std::string>& sent,
                 bool lookFirst = false);
  // One for what the trov may hold of a first upload whose item is not
  // known (the node took another item's place).
  void leaveBehind(const Node& node);
  // Takes an earlier host's note, with its bytes when `staged`; an older
  // host's note (without a key) with `adoptOlder`.
  void adoptEarlier(const std::optional<std::filesystem::path>& staged,
                    const DomainRegistry::UnsentNote& note);
  void adoptOlder(const std::filesystem::path& staged, const DomainRegistry::UnsentNote& note);
  // The item a noted rename replaces goes to the bin first: the one the
  // trov holds at the note's place, and no other.
  void adoptReplaced(Node& node, const DomainRegistry::UnsentNote& note);
  // An earlier host's note that a later one of its item stands for.
  void dropOlder(const std::optional<std::filesystem::path>& staged,
                 const DomainRegistry::UnsentNote& note);
  // An earlier host's node another one was saved over: removed.
  void supersede(Ino ino, Node& node);
  // The staged files nodes hold, and the keys of their notes (true: one
  // without bytes is written).
  struct Held {
    std::unordered_set<std::string> files;
    std::unordered_map<std::string, bool> keys;
  };
  Held heldLocked() const;
  // Puts the earlier host's files waiting for `folder` in it; with
  // `placeAllWaiting`, in every folder the table knows.
  void placeWaiting(Ino folder);
  void placeAllWaiting();
  void unwait(Ino ino, Node& node);
  void pend(Ino ino);
  // Tells the send loop (and whoever waits on the table) to look again; locked.
  void wakeLocked();
  // The node changed: an upload still holding it lands nothing.
  void letGo(Node& node);

  // ---- the places changes in flight hold (see the class comment) ----
  struct Hold {
    std::vector<Ino> reads;  // folders whose paths it names
    std::vector<Ino> moves;  // items whose place it changes
    Ino of = 0;              // the node whose change holds them
  };
  // The folders above a node where the trov holds it and where the table
  // shows it, and the folders above each of those either way; not the root.
  std::vector<Ino> foldersAbove(Ino ino) const;
  Hold holdOf(const Change& change) const;
  // What keeps a change from starting now. `on` names the node whose
  // change it waits for (where there is one), `place` the item a change
  // under way holds, `until` the moment it ends.
  struct Wait {
    enum What {
      none,     // it may start
      change,   // another node's change still to go (or under way)
      moving,   // a move under way of a folder it reads or the item it moves
      below,    // changes under way below the item it moves
      quiet,    // the moment in which an earlier host's requests may land
      landing,  // an upload that may still land
      retry,    // its next try after a failure (the failure stays noted)
      moment,   // a new file's moment before its first upload
    } what = none;
    Ino on = 0;
    Ino place = 0;
    std::chrono::steady_clock::time_point until{};
    // A call under way holds it: that ends by itself.
    bool running() const { return what == moving || what == below; }
    explicit operator bool() const { return what != none; }
  };
  // What one look over the waiting changes works out once.
  struct Look {
    explicit Look(std::chrono::steady_clock::time_point at) : now(at) {}
    std::chrono::steady_clock::time_point now;
    std::map<Ino, bool> ready;        // of placeReady
    std::optional<Ino> earlierMoves;  // of folderMoveAbove
  };
  // The one rule for every change: what it waits for, if anything. The
  // start of a change (`nextChange`), the host's idleness and the rings of
  // waits all follow from it.
  Wait waitOf(const Change& change, const Hold& hold, Look& look) const;
  // The node whose change in flight reads (or moves) `place`; 0 for a
  // program's call.
  Ino holderOf(Ino place, bool reads) const;
  // What change in flight keeps `hold` from being taken now, if any.
  Wait clashOf(const Hold& hold, std::chrono::steady_clock::time_point now) const;
  bool clashes(const Hold& hold) const {
    return bool(clashOf(hold, std::chrono::steady_clock::now()));
  }
  std::uint64_t take(Hold hold);
  void release(std::uint64_t places);
  // The node of an identifier, or 0.
  Ino inoOfId(const std::string& id) const;
  // Whether the trov holds `ino` below `folder`, as the table last heard.
  bool trovHoldsWithin(Ino ino, Ino folder) const;
  // An item the trov holds below `folder` that is still to move out of it; 0: none.
  Ino stillLeaving(Ino folder) const;
  // The node whose change still to come (or under way) keeps `change` from
  // starting, as the places it goes to are not free in the trov; 0: none.
  Ino waitsFor(const Change& change) const;
  // `ino`'s change may not start yet (`wait` holds it): logged, with what
  // holds it then, once it has waited long, and again each such while. The
  // wait counts from the first look that held it until it starts (logged
  // too, after a long wait) or has nothing left to do.
  void heldBy(Ino ino, Node& node, const Wait& wait, Look& look);
  // How long the table has held `node`'s change: the time since its wait
  // began less the time the senders were all busy.
  std::chrono::steady_clock::duration heldFor(const Node& node,
                                              std::chrono::steady_clock::time_point now) const;
  // What holds `ino`'s change, in the log's words; a change held by
  // another that is itself held names, too, what the waits end at.
  std::string describe(Ino ino, const Node& node, const Wait& wait, Look& look) const;
  // Where the waits from `holder`'s change end: the node (0: they come
  // round in a ring) and what holds it (none: it runs or can go).
  std::pair<Ino, Wait> endOfWaits(Ino holder, Look& look) const;
  // The waits from `ino`'s change (held by `holder`'s) on, when they come
  // round to it: a ring. Empty when they end at a change that can go, runs,
  // or waits for something else.
  std::map<Ino, Ino> ringThrough(Ino ino, Ino holder, Look& look) const;
  // The node of each ring of waits that goes first (the lowest that is
  // not a bin, and has not gone first already while the ring formed again),
  // with the ring's names.
  struct Ring {
    Ino goes;
    std::string names;
    std::vector<Ino> members;
  };
  std::vector<Ring> ringsIn(const std::map<Ino, Ino>& waits) const;
  // Lets one change of each ring of waits go first; true when one was found.
  bool breakRing(const std::map<Ino, Ino>& waits);
  std::string nameOf(Ino ino) const;
  // Whether the place change of `folder` is ready to go (once what runs
  // below it has ended): the changes that read the folder wait for it.
  bool placeReady(Ino folder, std::map<Ino, bool>& memo) const;
  // A bin below `folder` that is ready to go: the folder's rename waits
  // for it. 0: none.
  Ino binBelowFirst(Ino folder) const;
  // Whether putting `ino` in `folder` would make the folder its own child.
  bool wouldLoop(Ino ino, Ino folder) const;
  // Why an earlier host's note cannot stand; empty when it can.
  std::string cannotStand(const DomainRegistry::UnsentNote& note) const;
  void setAside(const std::optional<std::filesystem::path>& staged,
                const DomainRegistry::UnsentNote& note, const std::string& reason);
  Ino adoptNewFolderLocked(const FileProviderItemPtr& item, Ino parent, const std::string& entry);
  // An upload of the node ended unanswered, or an earlier host may have had
  // one under way: it may still land for a while.
  void mayStillLand(Ino ino, Node& node);
  // The node of this table, other than `except`, that the trov still holds
  // as `name` in `folder` (or that its running first upload is putting
  // there) while the table shows it elsewhere or nowhere, and that a change
  // of this table is moving or binning, or is to; 0 for none. One whose
  // change failed and waits to go again counts only when `evenFailed`.
  Ino heldThereInTrov(Ino folder, const std::string& name, Ino except,
                      bool evenFailed = false) const;
  // The trov gave the node a numbered name for `asked`: it takes the name
  // once what holds it has gone.
  void numbered(Ino ino, Node& node, const Place& asked);
  // A `find` for a node binned only where a note said: what the trov holds there.
  void lookedBeforeBin(const Change& change, Node& node, const FileProviderItemPtr& there);
  // Whether an upload of node `ino` may take `item` for its own.
  bool claimable(Ino ino, const FileProviderItem& item);
  // A change about `id` ended: listings asked before now do not speak for it.
  void touch(const std::string& id);
  // Whether a change about `id` ended after `asOf` (a count of ended changes).
  bool changedSince(const std::string& id, std::uint64_t asOf) const;
  std::optional<Change> changeOf(Ino ino, const Node& node) const;
  // Whether `changeOf` makes the node's change a first upload (a create of
  // the trov's), told without making it.
  static bool createsItem(const Node& node);
  // A change with the trov ended: the places it held are let go, and its
  // node (null when gone) is no longer busy.
  Node* ended(std::uint64_t places, Ino ino);
  Node* ended(const Change& change) { return ended(change.places, change.ino); }
  // An item of the feed that is an awaited upload landed late: it goes to
  // its node's place or to the bin, and the folders the trov made again
  // for it go too, once empty. False for any other item.
  bool landedLate(const FileProviderItemPtr& item, FeedResult& out);
  // Whether a file of the trov is such an upload: a listing leaves it out.
  bool ownLateLanding(const FileProviderItem& item) const;
  // A folder of the feed that an earlier mkdir, unanswered, made late: in
  // a folder the trov made again for it (the one it was asked in had gone
  // or moved), it goes to the bin with those folders, each once empty.
  // False for any other folder.
  bool madeLate(const FileProviderItemPtr& item, const std::string& path, FeedResult& out);
  // An upload of a node waiting for a folder the table has not met names
  // a path through folders the table cannot hold: it waits while a folder
  // moves, or an earlier host's folder is still to move. The folder it
  // waits for, or 0 (`earlierMoves` keeps the second for one look at the
  // changes).
  Ino folderMoveAbove(const Node& node, std::optional<Ino>& earlierMoves) const;
  // The node's change ended: the late items that waited for it are looked at again.
  void lateAgain(Ino ino);
  // A first upload of the node landed in another folder than the one it
  // named: a folder above moved while it ran, and the trov made the path it
  // began with again. It goes where the node is, and the folders made for
  // it go once empty (when the feed has shown them).
  void landedElsewhere(const Change& change, Node& node, const FileProviderItemPtr& item);
  // Bins, each once empty, `folder` and the folders above it that the trov
  // made again for an upload that began below `then` (see landedLate).
  void binMadeAgain(std::string folder, const std::vector<std::string>& then, FeedResult& out);
  // What the trov holds of `item` goes to its bin (`ifEmpty`: a folder,
  // only while it holds nothing else); `known` is the node the table has
  // for it, if any.
  void toBin(Ino known, const FileProviderItemPtr& item, bool ifEmpty, FeedResult& out);
  // Where a first upload of `change` begins: its path and the folders above.
  std::optional<DomainRegistry::FirstUpload> beganAt(const Change& change,
                                                     const std::string& sha256) const;
  // The path of `name` in the folder `parentId` and the folders above.
  std::optional<DomainRegistry::FirstUpload> placeInTrov(const std::string& parentId,
                                                         const std::string& name) const;
  Ino inoOfKey(const std::string& key) const;
  // The node's upload of these bytes made `item`: no longer awaited.
  void landingSeen(const Node& node, const FileProviderItem& item, const std::string& sha256);
  bool idleLocked(bool writers) const;
  void log(const std::string& line) const;

  const std::filesystem::path unsent_;
  const std::function<void(const std::string&)> log_;
  const NewFileHold newFileHold_;
  const std::chrono::milliseconds longWait_;
  Date mountTime_ = std::chrono::system_clock::now();

  // The table's lock. Let go, it carries out the disk work decided under it
  // (see NoteWrites) before the call returns.
  class Lock {
   public:
    explicit Lock(NodeTable& table)
        : table_(table), lock_(table.mutex_), from_(table.notes_.decided()) {}
    ~Lock() { release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Waits for a change of the table, at most until `until`. Work decided
    // under this lock is carried out first, and then it returns at once.
    void waitUntil(std::chrono::steady_clock::time_point until);
    void wait();
    // Let go, it also carries out the work other calls decided and may not
    // have carried out yet: what waits for the table to settle sees the
    // disk settled too.
    void carryOutAll() { all_ = true; }

   private:
    void waitAtMost(std::optional<std::chrono::steady_clock::time_point> until);
    // Lets go of the lock; true when there was work to carry out.
    bool release();
    NodeTable& table_;
    std::unique_lock<std::mutex> lock_;
    std::uint64_t from_;  // the work decided before this lock was taken
    bool all_ = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;  // a node's change ended, or work arrived
  NoteWrites notes_{[this](const std::string& line) { log(line); }};
  SpareFiles spares_;
  FileSweeper sweeper_;
  std::map<Ino, std::unique_ptr<Node>> nodes_;
  std::map<std::string, Ino> byId_;
  PendingChanges pending_;                   // nodes that may have a change to make
  std::multimap<std::string, Ino> waiting_;  // folder identifier → its earlier host's files
  std::map<std::string, Ino> keys_;          // an earlier host's notes' keys
  std::map<Place, Ino> earlierAt_;           // an earlier host's nodes, by where they go
  HeldInTrov heldInTrov_;                    // see HeldInTrov
  // The places changes in flight hold: each hold, and how many read each
  // folder and move each item.
  std::map<std::uint64_t, Hold> holds_;
  std::map<Ino, int> readers_;
  std::map<Ino, int> movers_;
  std::uint64_t lastHold_ = 0;
  std::set<Ino> landing_;  // nodes whose upload may still land (`landsUntil`)
  std::chrono::steady_clock::time_point quietUntil_{};  // see earlierHostDied
  std::vector<SetAside> setAside_;
  LateLandings landings_;
  std::multimap<Ino, FileProviderItemPtr> lateFor_;  // late items waiting for a node's change
  // Folders the trov made again for uploads of this table's, not yet seen in
  // the feed, with the folders above each upload when it began.
  std::map<std::string, std::vector<std::string>> sweeps_;
  std::uint64_t seq_ = 0;  // of the last note written
  Ino nextIno_ = 2;
  bool woken_ = false;
  // While the send loop waits: when it looks at the pending nodes again
  // unwoken (none while it looks, or while it runs its changes).
  std::optional<std::chrono::steady_clock::time_point> lookAgainAt_;
  // The next look that meets the parked first uploads too (see PendingChanges).
  std::chrono::steady_clock::time_point fullLookAt_{};
  bool stopped_ = false;     // see stopStarting
  bool waitsEnded_ = false;  // see endWaits
  // Nodes let go first, past what holds their place, to break a ring of waits.
  std::set<Ino> ringBroken_;
  // Nodes that went first for a ring and still wait: a ring that forms
  // again through one lets another go, or going first may change nothing
  // (a folder at a numbered name that still waits for its own name, while
  // what waits for it waits for any of its moves).
  std::set<Ino> wentFirst_;
  // Since when the senders are all busy (none: they are not), and for how
  // long they have been in all.
  std::chrono::steady_clock::time_point sendsBusySince_{};
  std::chrono::steady_clock::duration sendsBusyFor_{};
  std::uint64_t ended_ = 0;  // changes with the trov that have ended
  // Identifiers whose change ended, with the count of ended changes then
  // and when, kept as long as a listing could be older (a folder's first
  // page may come with its parent's listing, kept up to ten minutes).
  std::map<std::string, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> touched_;
  // Folders whose first page a listing of the table's own use sent ahead,
  // with the count of ended changes then and when (see pagesSentAhead).
  std::map<std::string, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>>
      pagedAhead_;
  NoteFlusher flusher_{[this](const std::string& line) { log(line); }};  // last: it logs
};

}  // namespace trov
