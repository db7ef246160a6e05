#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TrovPath.hpp"

namespace trov::service {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A refusal the service answers with: the status and the JSON error body.
class ServiceError : public std::runtime_error {
 public:
  ServiceError(int status, Json body)
      : std::runtime_error(body.value("error", std::string("error"))),
        status_(status),
        body_(std::move(body)) {}
  ServiceError(int status, const std::string& message)
      : ServiceError(status, Json{{"error", message}}) {}
  ServiceError(int status, const char* message) : ServiceError(status, std::string(message)) {}
  int status() const { return status_; }
  const Json& body() const { return body_; }

 private:
  int status_;
  Json body_;
};

// The person every device of this service signs in as.
struct Account {
  std::string email = "sam@example.com";
  std::string client = "Example Films";
  std::int64_t level = 5;
  std::string levelLabel = "Admin";
  bool jobNumbers = true;
  std::int64_t plan = std::int64_t{1} << 40;  // 1 TiB
};

struct Device {
  std::string tokenHash;  // SHA-256 of the token; the token itself is never kept
  std::string deviceName;
  bool revoked = false;
};

struct Upload {
  std::string id;
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  double mtime = 0;
  bool replace = false;
  std::optional<std::int64_t> ingestId;
  std::optional<std::string> source;
  std::int64_t chunkSize = 0;
  std::string state = "open";  // open, checking, done, failed
  std::string error;
  std::optional<std::string> chunkBase;    // absolute, when chunks go elsewhere
  std::optional<std::int64_t> existingId;  // the file it replaces, seen at begin

  std::int64_t chunkCount() const { return size == 0 ? 0 : (size + chunkSize - 1) / chunkSize; }
  std::int64_t chunkLength(std::int64_t index) const {
    return std::min(chunkSize, size - index * chunkSize);
  }
};

// The trov's state: its items, uploads, devices, bin, change feed, tags,
// shares, jobs and ingests, kept in a data folder (files under "files/",
// the rest in "state.json") so that it survives a restart. Safe to use from
// the server's threads; every operation throws ServiceError for a request
// it refuses.
class ServiceStore {
 public:
  struct Options {
    fs::path dataFolder;
    std::int64_t chunkSize = 8 * 1024 * 1024;
    Account account;
    // Told about sign-ins and codes, for the console.
    std::function<void(const std::string&)> note;
    std::chrono::milliseconds statusWait{500};
  };

  explicit ServiceStore(Options options);
  ~ServiceStore();

  fs::path filesFolder() const { return options_.dataFolder / "files"; }
  const Account& account() const { return options_.account; }

  // Devices and sign-in.
  std::string issueCode();
  std::string issueToken(const std::string& deviceName);
  std::optional<Device> deviceForToken(const std::string& token) const;
  void revokeAll();
  Json claim(const std::string& code, const std::string& deviceName);
  Json beginSignIn(const std::string& deviceName, const std::string& approveBase);
  Json poll(const std::string& nonce);  // throws 404/410 when unknown or expired
  bool decideSignIn(const std::string& nonce, bool approve);
  std::optional<std::string> signInDevice(const std::string& nonce) const;

  // The account.
  Json whoami(const Device& device) const;

  // The tree.
  Json folders(const std::string& path) const;
  Json createFolder(const std::string& path, int& status);
  Json item(std::int64_t id) const;
  Json itemAt(const std::string& path) const;
  Json child(std::int64_t parent, const std::string& name) const;
  Json children(std::int64_t id, std::int64_t limit, const std::string& cursor, bool ahead) const;
  Json changes(std::int64_t under, std::int64_t limit,
               const std::optional<std::string>& since) const;
  Json binned(const std::string& path) const;
  fs::path fileForDownload(std::int64_t id) const;
  Json rename(const std::string& path, const std::string& newName);
  Json move(const std::string& path, const std::string& toFolder);
  Json bin(const std::string& path, const std::string& deletedBy);

  // Tags, shares and jobs.
  Json tags() const;
  Json tagFiles(const std::vector<std::string>& paths, const std::vector<std::string>& tags,
                bool create);
  Json createShare(const Json& body, const std::string& shareBase);
  Json jobs(const std::string& query) const;
  Json applyJob(const std::vector<std::string>& paths, std::int64_t jobId);

  // Uploads.
  struct BeginRequest {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    double mtime = 0;
    bool replace = false;
    std::optional<std::int64_t> ingestId;
    std::optional<std::string> source;
  };
  // `chunkBase` (absolute, without the upload id) sends chunks elsewhere.
  Json beginUpload(const BeginRequest& request, const std::optional<std::string>& chunkBase,
                   int& status);
  // Where chunk `index` goes (a temporary file to fill) and its planned length.
  struct ChunkSlot {
    fs::path temporary;
    std::int64_t length = 0;
  };
  ChunkSlot chunkSlot(const std::string& uploadId, std::int64_t index);
  void commitChunk(const std::string& uploadId, std::int64_t index, const ChunkSlot& slot);
  Json finishUpload(const std::string& uploadId);
  // A check under way is waited for a little, so that a small file's first
  // status after its finish already says how the check ended.
  Json uploadStatus(const std::string& uploadId) const;
  void cancelUpload(const std::string& uploadId);  // throws 404 when unknown
  bool forgetUpload(const std::string& uploadId);
  std::optional<Upload> upload(const std::string& uploadId) const;
  // Blocks until no upload is being checked (for tests).
  void waitForChecks();

  // Ingest and diagnostics.
  Json ingestBegin(const Json& body);
  void ingestFinish(std::int64_t id, const Json& body);
  void saveDiagnostics(const Json& body);

 private:
  struct Item {
    std::int64_t id = 0;
    std::string path;
    bool isDir = false;
    std::int64_t size = 0;
    double mtime = 0;
    std::string sha256;
    std::optional<std::string> area;
    std::set<std::string> tags;
  };
  struct BinEntry {
    std::int64_t id = 0;
    std::string originalPath;
    std::string binFolder;  // under data/bin
    bool isDir = false;
    std::int64_t size = 0;
    std::string sha256;
    std::string deletedBy;
  };
  struct Change {
    std::int64_t seq = 0;
    std::int64_t id = 0;
    std::string path;
    bool gone = false;
  };
  struct SignIn {
    std::string deviceName;
    std::string state = "pending";
    double expiresAt = 0;
    std::optional<std::string> token;  // handed out by the first poll after approval
  };

  // All below run with mutex_ held.
  void load();
  void save() const;  // soon, on the saver thread
  Json snapshot() const;
  void saver();
  void seed();
  const Item* itemAtLocked(const TrovPath& path) const;
  const Item* itemLocked(std::int64_t id) const;
  Json itemJson(const Item& item) const;
  Item& ensureFolders(const TrovPath& path);
  Item& addItem(Item item);
  void noteChange(const Item& item, bool gone);
  void removeSubtree(const TrovPath& path, std::vector<Item>& removed);
  void repath(const TrovPath& from, const TrovPath& to);
  Json relocate(const TrovPath& path, const TrovPath& target);  // rename and move
  fs::path diskPath(const std::string& trovPath) const;
  fs::path chunkFolder(const std::string& uploadId) const;
  std::vector<std::int64_t> chunksHeld(const Upload& upload) const;
  std::int64_t usedBytes() const;
  Upload& uploadLocked(const std::string& uploadId);
  std::string newHexId(std::size_t bytes) const;

  void checker();
  void check(const std::string& uploadId);

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, Item> items_;
  std::map<std::string, std::int64_t> byPath_;
  std::map<std::string, Upload> uploads_;
  std::vector<Device> devices_;
  std::vector<BinEntry> bin_;
  std::vector<Change> changes_;
  std::vector<Json> shares_;
  std::map<std::int64_t, Json> jobsApplied_;
  std::set<std::string> tagNames_;
  std::map<std::int64_t, Json> ingests_;
  std::int64_t nextId_ = 2;
  std::int64_t nextSeq_ = 1;
  std::int64_t nextBin_ = 1;
  std::int64_t nextShare_ = 1;
  std::int64_t nextIngest_ = 1;
  std::int64_t nextDiagnostics_ = 1;

  // Kept in memory only: they are short-lived, and a restart prints a new code.
  std::map<std::string, double> codes_;
  std::map<std::string, SignIn> signIns_;

  mutable std::condition_variable checksChanged_;
  std::deque<std::string> toCheck_;
  int checking_ = 0;
  bool stopping_ = false;
  std::thread checker_;

  mutable bool dirty_ = false;
  mutable std::condition_variable saveWanted_;
  bool saverStopping_ = false;
  std::thread saver_;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace trov::service
