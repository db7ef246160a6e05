#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArrivingContents.hpp"
#include "NodeTable.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderExtension.hpp"
#include "ProviderCalls.hpp"
#include "ReadyFiles.hpp"
#include "TrovProvider/DomainRegistry.hpp"
#include "WorkPool.hpp"

struct fuse_session;

namespace trov {

// One domain shown with FUSE at its visible folder: the kernel's lookups,
// listings, reads and writes are answered through the domain's extension.
// Listings come from the extension's enumerator and stay until the working
// set's change feed says a folder changed; an expired feed lists every
// folder again. A file written here is staged in the domain's unsent folder
// and sent once its last writer has closed it (NodeTable says how each
// change is ordered); what could not be sent stays there, with a note of
// where it goes, still shown at its place (also after a restart), and is
// tried again on its own, backing off, and at once when the service
// answers again. While the trov is known to be full, no file is made or
// grown here (ENOSPC, as a full disk says).
//
// Threads:
//   - the FUSE session's workers answer the kernel (FuseCallbacks.cpp);
//     they never wait for a download: a fetch of the trov's bytes runs on
//     the download pool, and an open or read that needs bytes not yet
//     there waits in its ArrivingContents, answered by the thread that
//     brings them;
//   - the sending pool carries out the changes the node table hands out;
//   - the changes thread reads the working set's feed, drops what an
//     earlier host left half written, and makes the extension again when
//     the connection changes;
//   - the host's control thread asks materialised(), evict(), signal() …
// The node table has its own lock; `mutex_` guards the rest of the state
// below it (extension, anchor, held contents, flags) and is never held
// across a call of the extension.
class FuseDomainMount {
 public:
  // Makes the domain's extension; called again whenever the connection the
  // extension reads changes.
  using MakeExtension =
      std::function<std::shared_ptr<FileProviderReplicatedExtension>(const RegisteredDomain&)>;

  struct Options {
    int threads = 8;  // FUSE requests served at once
    // Downloads at once, on their own threads. Fewer than the connections
    // the extension's service client keeps (6), so a listing or a lookup
    // always finds one free however many downloads wait.
    int downloads = 4;
    int sends = 8;  // changes sent to the trov at once
    // First uploads in the extension at once: fewer than its create slots
    // (4), so a program's mkdir, a create too, never queues behind slow sends.
    int creates = 3;
    NewFileHold newFileHold;                      // before a new file may land
    std::chrono::seconds changesEvery{30};        // the working set is read at least this often
    std::vector<std::filesystem::path> watched;   // a change here makes the extension again
    std::function<void(const std::string&)> log;  // one line per event worth knowing
    // A listing of the root failed with `code`; called with the domain's identifier.
    std::function<void(const std::string& domain, std::int64_t code)> rootFailed;
    // How long an unmount waits for programs to close what they hold open
    // here before it ends the connection under them.
    std::chrono::milliseconds stopGrace{10000};
    // How long the host, told to stop, still sends what is under way or
    // ready, counted from the stop (the unmount's wait included); what
    // waits after that stays noted for the next start.
    std::chrono::milliseconds sendGrace{2500};
    // Where the bytes of an earlier host's note that cannot stand are kept,
    // in a dated folder as a removed domain's are (empty: the person's
    // Downloads).
    std::filesystem::path setAsideIn;
  };

  FuseDomainMount(RegisteredDomain domain, MakeExtension make, Options options);
  // Unmounts and sends, for at most the send grace, what is under way or
  // ready to go; then stops every call still waiting on the trov.
  ~FuseDomainMount();
  FuseDomainMount(const FuseDomainMount&) = delete;
  FuseDomainMount& operator=(const FuseDomainMount&) = delete;

  // Mounts at the visible folder; throws FileError when it cannot. A dead
  // mount left by a killed host is cleared first. With `stop` requested
  // while an earlier host's notes are read, the rest stay for the next start.
  void mount(std::stop_token stop = {});
  // Unmounts for good; the changes already started go on until they end.
  void unmount();

  const RegisteredDomain& domain() const { return domain_; }
  // The registry's view changed: disconnected, its reason, its name.
  void update(const RegisteredDomain& domain);
  // Reads the working set's changes now.
  void signal();
  // Sends again at once what stopped on an error the application says is resolved.
  void errorResolved();
  // Waits until no file is open for writing, no change for the trov runs
  // and none is ready to go (one that failed and waits out its pause does
  // not count). The kernel sends a file's release after close() has
  // returned, so this is also how a caller knows a close has arrived.
  void waitForUploads();

  struct Materialised {
    std::string identifier;
    std::string filename;
    std::int64_t size = 0;
  };
  // The items whose contents are held here, sorted by name.
  std::vector<Materialised> materialised();
  // Drops the held contents of one item; false when it is open or unknown.
  bool evict(const std::string& identifier);
  // The trov identifier of the item at `path` inside the mount; none when
  // the path lies outside it or names nothing known.
  std::optional<std::string> identifierAt(const std::filesystem::path& path);
  // Runs one of the extension's actions on the items; its error, if any.
  std::optional<ProviderError> perform(const std::string& action,
                                       const std::vector<std::string>& identifiers);

  // ---- what the kernel's requests call (FUSE workers) ----
  using Ino = NodeTable::Ino;
  NodeTable& table() { return table_; }
  // Reads the folder from the trov unless it is known; an errno.
  int ensureListed(Ino folder);
  bool readOnly() const;
  // The path of the bytes a reader reads: local ones, or the trov's
  // fetched into the held folder. Blocks on a download: download pool only.
  int materialise(Ino ino, std::filesystem::path& path);
  // The trov's bytes of a node for a reader: the held file when it is
  // fresh, else the contents as they arrive, from the fetch another reader
  // started or from one started now on the download pool (every open of
  // a file while it downloads shares one download). Never blocks.
  struct Reading {
    std::optional<std::filesystem::path> held;
    std::shared_ptr<ArrivingContents> arriving;
    bool joined = false;  // `arriving` is another reader's fetch
    std::string id;
    int error = 0;
  };
  Reading startReading(Ino ino);
  // Stages the node for a writer (counted in); the path it writes, already
  // cut to nothing when `truncate`, so the writer opens it without O_TRUNC.
  // May download the trov's bytes first: download pool when `truncate` is
  // false.
  int stageForWriting(Ino ino, bool truncate, std::filesystem::path& path);
  // Whether staging for a writer may need the trov's bytes.
  bool stagingDownloads(Ino ino, bool truncate);
  // A writer joins `open` while its note stands: the bytes of its last
  // close are copied aside first and stay noted (NodeTable::keepClosed).
  void keepClosedBytes(Ino ino, const std::filesystem::path& open);
  // A writer closed: sends what its last close left.
  void writerClosed(Ino ino);
  // A descriptor that wrote was closed (FLUSH): its bytes last through the
  // host's death before close() returns.
  void writerFlushed(Ino ino);
  // What the kernel holds open here: a file's handle, a folder's listing.
  struct OpenHandle {
    virtual ~OpenHandle() = default;
  };
  // Counts one in and out. One the kernel never releases (its session was
  // ended under a program that held it) is freed as the mount ends.
  void handleOpened(OpenHandle* handle);
  void handleClosed(OpenHandle* handle);
  // Counts a reader of held contents in and out.
  void heldOpened(const std::string& id);
  void heldClosed(const std::string& id);
  // Whether the trov can hold an item at `entry` in `parent`: 0, or
  // ENAMETOOLONG when its path from the trov's top would pass the bytes the
  // trov takes, with the deepest path the table knows below `moving` (the
  // item that goes there) added. The trov would refuse such an item on every
  // try, so the call is refused before anything is staged or sent.
  int pathErrno(Ino parent, const std::string& entry, Ino moving = 0);
  // The same for a node where it is now (a file opened for writing).
  int pathErrno(Ino ino);
  int makeFolder(Ino parent, const std::string& entry, Ino& made);
  int remove(Ino parent, const std::string& entry, bool folder);
  int rename(Ino parent, const std::string& entry, Ino newParent, const std::string& newEntry,
             unsigned flags);
  struct SpaceAnswer {
    bool known = false;  // the service said the trov is full
  };
  SpaceAnswer space() const;
  // Whether a file of `size` bytes may not grow to `end` now: the trov is
  // known to be full, and `end` passes both that size and `room`, what the
  // file held when this writer began (the trov frees what it replaces).
  bool refusesGrowth(std::uint64_t end, std::uint64_t size, std::uint64_t room) const;
  // The bytes the node holds now, here or in the trov.
  std::uint64_t roomOf(Ino ino);
  // Work for the download pool; false when it is shutting down.
  bool download(std::function<void()> work) { return downloads_.submit(std::move(work)); }
  void logLine(const std::string& line) const;

 private:
  std::shared_ptr<FileProviderReplicatedExtension> extension();
  // The held file or the arriving contents of a node; `mine` when the
  // caller is to run the new fetch (fetchInto).
  Reading reading(Ino ino, bool& mine, std::optional<FileProviderItemVersion>& version);
  // Fetches the node's contents into the held folder, feeding `arriving`
  // as the bytes come. Blocks: download pool only.
  void fetchInto(Ino ino, const std::string& id,
                 const std::optional<FileProviderItemVersion>& version,
                 const std::shared_ptr<ArrivingContents>& arriving);
  void changesLoop(std::stop_token stop);
  void sendLoop(std::stop_token stop);
  void carryOut(const NodeTable::Change& asked);
  void lookFor(const NodeTable::Change& change);
  // A folder's items, listed for the table's own use (see pagesSentAhead).
  ProviderCalls::Listing listForTable(FileProviderReplicatedExtension& ext,
                                      const std::string& folder);
  void readChanges();
  void dropGoneFromTrov();
  void lookUpUnsureRemovals();
  // Adds `id` to `goneFromTrov_` or `unsureGone_` (guarded by `mutex_`)
  // and wakes the changes' thread for it.
  void signalWith(std::vector<std::string>& ids, const std::string& id);
  void lookForLateLandings();
  void refreshExtensionIfChanged();
  void dropUnnoted();
  // Keeps the bytes of a note that cannot stand where the person finds them.
  void keepAside(const NodeTable::SetAside& aside);
  void roomMade();
  void answered(const std::optional<ProviderError>& error);
  void notifyKernel(const std::vector<std::pair<Ino, std::string>>& entries,
                    const std::vector<Ino>& inodes);

  RegisteredDomain domain_;
  // The unsent folder's files as this host found them, before it served
  // anything: only those can be an earlier host's (files of this host's own
  // writers appear there as they are staged).
  std::vector<std::filesystem::path> leftByEarlierHost_;
  MakeExtension make_;
  Options options_;
  // The name log lines begin with: logging happens on every thread, some
  // holding `mutex_`, so it has a lock of its own.
  mutable std::mutex nameMutex_;
  std::string shownName_;
  NodeTable table_;
  // Empty files for new files' bytes, made ahead beside the unsent folder.
  ReadyFiles readyFiles_;

  mutable std::mutex mutex_;
  std::shared_ptr<FileProviderReplicatedExtension> extension_;
  std::map<std::filesystem::path, std::filesystem::file_time_type> watchedTimes_;
  std::optional<FileProviderSyncAnchor> anchor_;
  std::map<std::string, std::pair<std::string, std::filesystem::path>> held_;  // id → version, file
  std::map<std::string, int> openHeld_;                                        // id → readers
  // id → the content version asked for and its fetch under way.
  std::map<std::string, std::pair<std::string, std::shared_ptr<ArrivingContents>>> arriving_;
  std::set<OpenHandle*> openHandles_;  // files and folders the kernel holds open
  bool signalled_ = false;
  // Items a fetch found the trov no longer has: they go from the mount at
  // the feed's next read, even where the feed began after they went.
  std::vector<std::string> goneFromTrov_;
  // Items whose removal was sent and never answered: the trov may have
  // binned them. Looked up as soon as it answers, not left to the feed's
  // next read (a feed whose place was taken after the bin never says so).
  std::vector<std::string> unsureGone_;
  // When the feed is read once more (none: only every `changesEvery`).
  std::optional<std::chrono::steady_clock::time_point> feedAgainAt_;
  std::condition_variable changed_;
  std::atomic<bool> failing_{false};  // the last call of the trov failed to reach it
  // When the trov last refused a file for its quota (steady ticks; 0: not since room was made).
  std::atomic<std::int64_t> fullSince_{0};

  WorkPool downloads_;
  WorkPool sends_;
  std::atomic<int> sending_{0};   // changes given to `sends_` and not yet carried out
  std::atomic<int> creating_{0};  // of those, first uploads
  // First uploads in the extension at once (`Options::creates`). A few more
  // are taken and made ready (digest, note) meanwhile, so that one goes in
  // as soon as another comes out, and what each does before and after its
  // create runs beside the others' creates.
  static constexpr int kReadyCreates = 2;
  // Lets creates in at most `limit` at once, in the order they came; a
  // wait ends with `stop`.
  class Turns {
   public:
    explicit Turns(int limit) : limit_(limit) {}
    bool enter(std::stop_token stop);  // false: stopped first
    void leave();

   private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ = 0;
    int in_ = 0;
    const int limit_;
  };
  Turns createTurns_{options_.creates};
  // Requested once the host stops waiting for the trov: every call still
  // waiting on it answers as cancelled.
  std::stop_source ending_;
  // Requested as the host is told to stop: what programs asked of the trov
  // (listings, fetches, mkdirs, renames, removals) answers at once, so that
  // no program's call keeps the mount, and so the host, alive.
  std::stop_source callsEnding_;
  fuse_session* session_ = nullptr;
  struct LoopEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // the session loop returned
  };
  std::shared_ptr<LoopEnd> loopEnded_;
  std::thread loop_;
  std::jthread changes_;
  std::jthread sender_;
};

}  // namespace trov
