#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderExtension.hpp"
#include "TrovProvider/DomainRegistry.hpp"

struct fuse_session;

namespace trov {

// One domain shown with FUSE at its visible folder: the kernel's lookups,
// listings, reads and writes are answered through the domain's extension.
// Listings come from the extension's enumerator and stay until the working
// set's change feed says a folder changed; an expired feed lists every
// folder again. A file written here is staged in the domain's unsent folder
// and sent when it is closed; what could not be sent stays there, with a
// note of where it goes, until it is sent or handed over on removal.
class DomainMount {
 public:
  // Makes the domain's extension; called again whenever the connection the
  // extension reads changes.
  using MakeExtension =
      std::function<std::shared_ptr<FileProviderReplicatedExtension>(const RegisteredDomain&)>;

  struct Options {
    int threads = 8;                              // FUSE requests served at once
    std::chrono::seconds changesEvery{30};        // the working set is read at least this often
    std::vector<std::filesystem::path> watched;   // a change here makes the extension again
    std::function<void(const std::string&)> log;  // one line per event worth knowing
    // A listing of the root failed with `code`; called with the domain's identifier.
    std::function<void(const std::string& domain, std::int64_t code)> rootFailed;
  };

  DomainMount(RegisteredDomain domain, MakeExtension make, Options options);
  // Unmounts and waits for the uploads still under way.
  ~DomainMount();
  DomainMount(const DomainMount&) = delete;
  DomainMount& operator=(const DomainMount&) = delete;

  // Mounts at the visible folder; throws FileError when it cannot. A dead
  // mount left by a killed host is cleared first.
  void mount();
  // Unmounts; the uploads already started go on until they end.
  void unmount();

  const RegisteredDomain& domain() const { return domain_; }
  // The registry's view changed: disconnected, its reason, its name.
  void update(const RegisteredDomain& domain);
  // Reads the working set's changes now.
  void signal();
  // Sends again what stopped on an error the application says is resolved.
  void errorResolved();
  // Waits until every upload started so far has ended.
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
  // The FUSE callbacks, through a table in the source file.
  struct Callbacks;

 private:
  using Ino = std::uint64_t;
  struct Node {
    std::string id;  // in the trov; empty while a new file waits to be sent
    Ino parent = 0;  // 0: no longer in any folder
    std::string entry;
    FileProviderItemPtr item;
    bool folder = false;
    std::uint64_t lookups = 0;
    bool listed = false;
    std::map<std::string, Ino> children;
    std::optional<std::filesystem::path> staged;  // contents written here, not yet sent
    int writers = 0;
    bool sending = false;
    std::uint64_t generation = 0;  // counts the times the contents were staged
  };
  struct Handle {
    int fd = -1;
    bool writing = false;
    bool dirty = false;
    std::string heldId;  // the held contents this handle reads
  };

  std::shared_ptr<FileProviderReplicatedExtension> extension();
  void changesLoop(std::stop_token stop);
  void readChanges();
  void refreshExtensionIfChanged();
  int ensureListed(Ino folder);
  Ino adopt(const FileProviderItemPtr& item, Ino parent, const std::string& entry);
  void detach(Ino ino);
  void fillAttributes(const Node& node, Ino ino, struct stat& attributes) const;
  std::optional<Ino> childNamed(Ino parent, const std::string& entry);
  int materialise(Ino ino, std::filesystem::path& path);
  int stageForWriting(Ino ino, bool truncate, std::filesystem::path& path);
  void writeNote(const Node& node, const std::string& parentId);
  void send(Ino ino);
  void sendNow(Ino ino, const std::string& parentId, const std::string& name,
               const std::string& id, const std::filesystem::path& staged,
               const FileProviderItemPtr& item, std::uint64_t generation);
  void resendNoted(bool mayAlreadyExist);
  void notifyKernel(const std::vector<std::pair<Ino, std::string>>& entries,
                    const std::vector<Ino>& inodes);
  void logLine(const std::string& line) const;

  RegisteredDomain domain_;
  MakeExtension make_;
  Options options_;

  mutable std::mutex mutex_;
  std::shared_ptr<FileProviderReplicatedExtension> extension_;
  std::map<std::filesystem::path, std::filesystem::file_time_type> watchedTimes_;
  std::map<Ino, std::unique_ptr<Node>> nodes_;
  std::map<std::string, Ino> byId_;
  Ino nextIno_ = 2;
  std::optional<FileProviderSyncAnchor> anchor_;
  std::map<std::string, std::pair<std::string, std::filesystem::path>> held_;  // id → version, file
  std::map<std::string, int> openHeld_;                                        // id → readers
  bool signalled_ = false;
  bool resendWanted_ = false;
  int uploads_ = 0;
  std::condition_variable changed_;

  fuse_session* session_ = nullptr;
  std::jthread loop_;
  std::jthread changes_;
};

}  // namespace trov
