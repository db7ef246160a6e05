#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "TrovCore/Service/BinnedItem.hpp"
#include "TrovCore/Service/ChildAnswer.hpp"
#include "TrovCore/Service/DeviceClaim.hpp"
#include "TrovCore/Service/DeviceSignInAnswers.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovCore/Service/TrovFolder.hpp"
#include "TrovCore/Service/TrovItem.hpp"
#include "TrovCore/Service/TrovJob.hpp"
#include "TrovCore/Service/TrovShare.hpp"
#include "TrovCore/Service/UploadRecords.hpp"
#include "TrovCore/Service/WhoAmI.hpp"

namespace trov {

struct DiagnosticsReport;
class TokenBucket;
class TrovDownload;

// Bytes of one chunk handed over so far; called from any thread.
using ChunkProgress = std::function<void(std::int64_t)>;

// How every part of the system talks to the service. Each blocking operation
// runs on the caller's worker thread, takes a stop token and throws either a
// TrovAPIError or Cancelled, never anything else; only `download` returns at
// once, with a handle that reports the outcome later.
//
// Six operations have defaults here, so that a fake needs to implement only
// what it uses; HTTPTrovAPI implements all of them. The overloads that are
// not virtual (createShare of paths, children without `ahead`) forward to
// the implementer's own operation; an implementer that overrides one of an
// overloaded name brings the rest back with `using TrovAPI::name;`.
class TrovAPI {
 public:
  virtual ~TrovAPI() = default;

  // Default: does nothing.
  virtual void sendDiagnostics(const DiagnosticsReport& report, std::stop_token stop);
  virtual WhoAmI whoami(std::stop_token stop) = 0;
  virtual DeviceClaim claim(const std::string& code, const std::string& deviceName,
                            std::stop_token stop) = 0;
  virtual DeviceBegin beginDeviceSignIn(const std::string& deviceName, std::stop_token stop) = 0;
  virtual DevicePoll pollDeviceSignIn(const std::string& nonce, std::stop_token stop) = 0;
  virtual std::vector<TrovFolder> folders(const std::string& path, std::stop_token stop) = 0;
  virtual std::vector<std::string> tags(std::stop_token stop) = 0;
  // The number of tags applied.
  virtual std::int64_t tagFiles(const std::vector<std::string>& paths,
                                const std::vector<std::string>& tags, std::stop_token stop) = 0;
  virtual TrovShare createShare(const ShareRequest& request, std::stop_token stop) = 0;
  virtual bool sharesSupported(std::stop_token stop) = 0;
  virtual std::vector<TrovJob> findJobs(const std::string& query, std::stop_token stop) = 0;
  // The number of paths filed.
  virtual std::int64_t fileAgainstJob(const std::vector<std::string>& paths, std::int64_t jobID,
                                      std::stop_token stop) = 0;
  // The path of the folder made.
  virtual std::string createFolder(const std::string& path, std::stop_token stop) = 0;
  virtual TrovItem item(std::int64_t id, std::stop_token stop) = 0;
  virtual TrovItem item(const std::string& path, std::stop_token stop) = 0;
  // Default: nothing in the bin.
  virtual std::optional<BinnedItem> binned(const std::string& path, std::stop_token stop);
  // Default: noRoute.
  virtual ChildAnswer child(std::int64_t parent, const std::string& name, std::stop_token stop);
  virtual TrovPage children(std::int64_t folder, const std::string& cursor, std::int64_t limit,
                            bool ahead, std::stop_token stop) = 0;
  virtual TrovChanges changes(std::int64_t under, const std::optional<std::string>& since,
                              std::int64_t limit, std::stop_token stop) = 0;
  // Starts the download and returns its handle at once; throws only
  // TrovAPIError::notConnected, when there is no token.
  virtual std::shared_ptr<TrovDownload> download(std::int64_t id,
                                                 const std::filesystem::path& to) = 0;
  // Each returns the item's path after the change.
  virtual std::string rename(const std::string& path, const std::string& to,
                             std::stop_token stop) = 0;
  virtual std::string move(const std::string& path, const std::string& toFolder,
                           std::stop_token stop) = 0;
  // Where the item now lies in the bin (empty when the service does not say).
  virtual std::string bin(const std::string& path, std::stop_token stop) = 0;
  // `mtime` in seconds since 1970.
  virtual BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                            double mtime, bool replace, std::stop_token stop) = 0;
  // Default: the plain begin; the ingest id and the source are dropped.
  virtual BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                            double mtime, bool replace, std::optional<std::int64_t> ingestID,
                            const std::optional<std::string>& source, std::stop_token stop);
  // Default: fails with notConnected.
  virtual IngestStart ingestBegin(const std::string& drive, const std::string& destination,
                                  std::int64_t files, std::int64_t bytes, bool emailMe,
                                  std::stop_token stop);
  // Default: does nothing.
  virtual void ingestFinish(std::int64_t id, const std::vector<IngestFile>& skipped,
                            const std::vector<std::string>& leftOut,
                            const std::vector<IngestFile>& notSent, std::stop_token stop);
  // Sends `length` bytes of `file` from `offset` as chunk `index`, paced by
  // `limiter` when there is one.
  virtual void putChunk(const std::string& uploadID, std::int64_t index,
                        const std::filesystem::path& file, std::int64_t offset, std::int64_t length,
                        TokenBucket* limiter, const ChunkProgress& progress,
                        std::stop_token stop) = 0;
  // The same chunk from `bytes`, the chunk's bytes already read (from
  // `offset` of `file`, which names them where something goes wrong, and
  // which an office node and a paced send still read). Default: sends from
  // `file` as above.
  virtual void putChunk(const std::string& uploadID, std::int64_t index,
                        const std::filesystem::path& file, std::int64_t offset,
                        std::span<const std::byte> bytes, TokenBucket* limiter,
                        const ChunkProgress& progress, std::stop_token stop);
  // The service's job id for the landed file (empty when it gives none).
  virtual std::string finish(const std::string& uploadID, std::stop_token stop) = 0;
  virtual UploadStatus status(const std::string& uploadID, std::stop_token stop) = 0;
  virtual void cancel(const std::string& uploadID, std::stop_token stop) = 0;

  // A link for anyone with it, no expiry, no message.
  TrovShare createShare(const std::vector<std::string>& paths, std::stop_token stop);
  // One page without pages sent ahead.
  TrovPage children(std::int64_t folder, const std::string& cursor, std::int64_t limit,
                    std::stop_token stop);
};

}  // namespace trov
