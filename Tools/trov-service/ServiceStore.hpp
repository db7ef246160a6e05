#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "TrovPath.hpp"

namespace trov::service {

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

// A JSON number that is whole and fits a signed 64-bit integer (JSON holds
// 2^64 as a double and 2^63 as an unsigned number; neither is taken).
inline std::optional<std::int64_t> wholeNumber(const Json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
               ? std::optional(static_cast<std::int64_t>(value.get<std::uint64_t>()))
               : std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The API's answer when there is no room: the quota is reached, or the
// service's own disk is full.
ServiceError trovFull();
// Whether a failure is the disk having no room (a file or folder that could
// not be written, or the database refusing a write).
bool isDiskFull(const std::exception& failure);

// Access levels as the service numbers them.
namespace level {
constexpr std::int64_t download = 2;  // may open and share files
constexpr std::int64_t change = 4;    // may change files
constexpr std::int64_t admin = 5;     // may also change read-only folders
}  // namespace level

// One of the sample people a device signs in as, chosen per token.
struct Account {
  std::string name;  // "admin", "change", "download", "view"
  std::string email;
  std::int64_t level = 0;
  std::string levelLabel;
  bool jobNumbers = false;
};

const std::vector<Account>& sampleAccounts();
// Throws std::invalid_argument for a name that is none of them.
const Account& sampleAccount(std::string_view name);

// The client every sample person works for.
inline constexpr const char* kClientName = "Example Films";

struct Device {
  std::string tokenHash;  // SHA-256 of the token; the token itself is never kept
  std::string deviceName;
  bool revoked = false;
  std::string account = "admin";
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

class Connection;
class Statement;
class Database;
class CheckPool;

// The trov's state: its items, uploads, devices, bin, change feed, tags,
// shares, jobs and ingests, kept in a data folder: files under "files/",
// chunks under "uploads/", the records in an SQLite database ("trov.db").
// Every operation that changes something returns only once the change is
// committed, and a file's bytes are synced before a record names them, so
// what the service acknowledged survives a crash. Safe to use from the
// server's threads; every operation throws ServiceError for a request it
// refuses.
class ServiceStore {
 public:
  struct Options {
    std::filesystem::path dataFolder;
    std::int64_t chunkSize = 8 * 1024 * 1024;
    std::int64_t quota = std::int64_t{1} << 40;  // bytes the trov may hold: 1 TiB
    // Told about sign-ins and codes, for the console.
    std::function<void(const std::string&)> note;
    std::chrono::milliseconds statusWait{500};
    int checkers = 3;  // uploads checked at once
    // The least time between two polls of one browser sign-in.
    std::chrono::milliseconds pollInterval{1000};
    const Clock* clock = nullptr;  // the system's when none
    // Tests: run by a check that has its verdict, before the file lands.
    std::function<void(const std::string& uploadId)> beforeLanding;
  };

  explicit ServiceStore(Options options);
  ~ServiceStore();

  std::filesystem::path filesFolder() const { return options_.dataFolder / "files"; }

  // Devices and sign-in. `account` names one of the sample accounts.
  std::string issueCode(const std::string& account = "admin");
  std::string issueToken(const std::string& deviceName, const std::string& account = "admin");
  std::optional<Device> deviceForToken(const std::string& token) const;
  void revokeAll();
  Json claim(const std::string& code, const std::string& deviceName);
  Json beginSignIn(const std::string& deviceName, const std::string& approveBase);
  Json poll(const std::string& nonce);  // throws 404/410 when unknown or expired
  bool decideSignIn(const std::string& nonce, bool approve, const std::string& account = "admin");
  std::optional<std::string> signInDevice(const std::string& nonce) const;

  // The account.
  Json whoami(const Device& device) const;

  // The tree. Writes take the writer's access level: below admin, read-only
  // folders refuse them (403).
  Json folders(const std::string& path) const;
  Json createFolder(const std::string& path, int& status, std::int64_t level = level::admin);
  Json item(std::int64_t id) const;
  Json itemAt(const std::string& path) const;
  Json child(std::int64_t parent, const std::string& name) const;
  Json children(std::int64_t id, std::int64_t limit, const std::string& cursor, bool ahead) const;
  Json changes(std::int64_t under, std::int64_t limit,
               const std::optional<std::string>& since) const;
  Json binned(const std::string& path) const;
  std::filesystem::path fileForDownload(std::int64_t id) const;
  Json rename(const std::string& path, const std::string& newName,
              std::int64_t level = level::admin);
  Json move(const std::string& path, const std::string& toFolder,
            std::int64_t level = level::admin);
  Json bin(const std::string& path, const std::string& deletedBy,
           std::int64_t level = level::admin);

  // Tags, shares and jobs.
  Json tags() const;
  Json tagFiles(const std::vector<std::string>& paths, const std::vector<std::string>& tags,
                bool create, std::int64_t level = level::admin);
  Json createShare(const Json& body, const std::string& shareBase);
  Json jobs(const std::string& query) const;
  Json applyJob(const std::vector<std::string>& paths, std::int64_t jobId,
                std::int64_t level = level::admin);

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
                   int& status, std::int64_t level = level::admin);
  // Where chunk `index` goes: `length` bytes at `offset` of the upload's
  // file of bytes, written and synced before commitChunk. While a slot is
  // held the upload's check waits for it; once the check has begun no slot
  // is given, so no chunk is written into bytes being checked or landed.
  struct ChunkSlot {
    std::filesystem::path file;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::shared_ptr<void> writing;
  };
  ChunkSlot chunkSlot(const std::string& uploadId, std::int64_t index);
  void commitChunk(const std::string& uploadId, std::int64_t index, const ChunkSlot& slot);
  Json finishUpload(const std::string& uploadId);
  // A check under way is waited for a little, so that a small file's first
  // status after its finish already says how the check ended. A check
  // whose outcome could not be written (the disk is full) says so from
  // memory, and is written here once it can be.
  Json uploadStatus(const std::string& uploadId);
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
    std::optional<std::int64_t> parent;
    bool isDir = false;
    std::int64_t size = 0;
    double mtime = 0;
    std::string sha256;
  };

  double now() const;  // seconds since 1970
  void open();
  void migrate(Connection& c, int from);
  // Refusals of writes: a read-only folder below admin (403), a name that
  // ends in a space or a full stop among the parts of the path still to be
  // made (400), a file the trov has no room for (413).
  void requireWritable(Connection& c, const TrovPath& path, std::int64_t level) const;
  void requireGoodNewNames(Connection& c, const TrovPath& path) const;
  void requireRoom(Connection& c, std::int64_t size, std::int64_t replacing) const;
  void carryOver(Connection& c, const Json& state);
  void finishMoves();
  void seed(Connection& c);
  std::int64_t nextNumber(Connection& c, const char* counter);
  std::optional<Item> itemAt(Connection& c, const TrovPath& path) const;
  std::optional<Item> itemById(Connection& c, std::int64_t id) const;
  static Item readItem(const Statement& row);  // of kItemColumns
  static Json itemJson(const Item& item);
  std::int64_t ensureFolders(Connection& c, const TrovPath& path);
  void noteChange(Connection& c, std::int64_t id, const std::string& path, bool gone);
  // Rename and move: the item at the path goes where `where` says.
  using Destination = std::function<TrovPath(Connection&, const TrovPath&)>;
  Json relocate(const std::string& pathText, std::int64_t level, const Destination& where);
  void repath(Connection& c, const Item& item, const TrovPath& target);
  // Runs `change` in a write; it answers where a file or folder moves on
  // disk (relative to the data folder), or two empty paths.
  using DiskChange =
      std::function<std::pair<std::filesystem::path, std::filesystem::path>(Connection&)>;
  void moveOnDisk(const DiskChange& change);
  std::filesystem::path diskPath(const std::string& trovPath) const;
  std::filesystem::path chunkFolder(const std::string& uploadId) const;
  // The upload's bytes: each chunk at its place, the landed file once checked.
  std::filesystem::path bytesFile(const std::string& uploadId) const;
  void adoptChunkFiles(const std::string& uploadId, std::int64_t chunkSize);
  // Counts a chunk being written until the guard goes; throws when the
  // upload's check has begun.
  std::shared_ptr<void> startWriting(const std::string& uploadId);
  // Refuses chunks from now until the guard goes, once those being written
  // have ended.
  std::shared_ptr<void> seal(const std::string& uploadId);
  static std::optional<Upload> uploadIn(Connection& c, const std::string& uploadId);
  static std::vector<std::int64_t> chunksHeld(Connection& c, const std::string& uploadId);
  std::int64_t usedBytes(Connection& c) const;
  std::string newHexId(std::size_t bytes) const;

  void check(const std::string& uploadId);
  void land(const Upload& upload, const std::filesystem::path& assembled, std::string& failure);
  // Writes a check's failure; false when it could not be written, which
  // leaves the upload checking, its bytes kept to be checked again at the
  // next start, and the failure in `unwritten_` for its status meanwhile.
  bool recordFailure(const std::string& uploadId, const std::string& failure);

  Options options_;
  const Clock& clock_;
  std::mutex pollsMutex_;                     // guards lastPoll_
  std::map<std::string, MonoTime> lastPoll_;  // by sign-in nonce hash
  std::unique_ptr<Database> db_;
  std::mutex writersMutex_;  // guards writers_ and sealed_
  std::condition_variable writersGone_;
  std::map<std::string, int> writers_;            // chunks being written, by upload
  std::set<std::string> sealed_;                  // uploads being checked
  std::mutex unwrittenMutex_;                     // guards unwritten_
  std::map<std::string, std::string> unwritten_;  // failures not yet written, by upload
  std::unique_ptr<CheckPool> checks_;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace trov::service
