#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/JsonFwd.hpp"
#include "Platform/TaskGroup.hpp"
#include "TrovCore/Limits/StallWatch.hpp"
#include "TrovCore/Nodes/LANRoute.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Nodes/LANTransfer.hpp"
#include "TrovCore/Service/NodeFirst.hpp"
#include "TrovCore/Service/RedirectWatcher.hpp"
#include "TrovCore/Service/RunWhileItMoves.hpp"
#include "TrovCore/Service/TrovAPI.hpp"

namespace trov {

// One exchange with a node, shaped as LANTransfer::request.
using HTTPTrovAPINodeRequest = std::function<LANTransfer::Response(
    std::string_view method, const LANRoute& route, const LANTransfer::Headers& headers,
    const std::optional<std::string>& body, std::stop_token stop)>;

// How a client is built; the defaults are what the product uses.
struct HTTPTrovAPIOptions {
  // Trust anchors and the temporary folder of the session; the client sets
  // its headers, time-outs and connection limit itself.
  HttpSession::Configuration session{};
  // Makes the session from the configuration the client settled on;
  // makeHttpSession when absent (tests give a fake).
  std::function<std::unique_ptr<HttpSession>(HttpSession::Configuration)> makeSession{};
  // The node exchange; a LANTransfer with the system's trust when absent.
  std::shared_ptr<const LANTransfer> nodes{};
  // Replaces the node exchange of requests (tests).
  HTTPTrovAPINodeRequest nodeRequest{};
  const Clock* clock = nullptr;  // the system clock when null
  // Paces chunk writers and times the stall watch; the system's when null.
  Sleeper* sleeper = nullptr;
  // How often a chunk send's stall watch looks at the bytes (tests shorten
  // it together with setStallWatch).
  Duration stallTick = std::chrono::seconds(1);
};

// The service client: JSON over HTTPS with the device token as a bearer
// token, through one HTTP session of its own, and through an office-network
// node instead when the node router offers one that has proven it serves
// the API. One per process and caller name; used from many threads at once.
class HTTPTrovAPI final : public TrovAPI {
 public:
  // The device token, or nothing when the device is not signed in. Asked
  // afresh for every request that carries it, from any thread.
  using TokenProvider = std::function<std::optional<std::string>()>;

  using NodeRequest = HTTPTrovAPINodeRequest;

  using Options = HTTPTrovAPIOptions;

  // The most that one read of a chunk's file bytes takes.
  static constexpr std::int64_t blockSize = 262'144;
  static constexpr const char* userAgent = "TrovTransfer/1.0 (macOS)";

  // `via` names the caller in the "X-Trov-Via" header: "app" or "Finder".
  HTTPTrovAPI(std::string baseURL, TokenProvider token, std::shared_ptr<LANRouter> lan,
              std::string via, Options options = {});
  ~HTTPTrovAPI() override;

  const std::string& baseURL() const { return baseURL_; }

  // Chunk sends are abandoned by this rule (45 s without progress, 180 s
  // without an answer after the last byte).
  StallWatch stallWatch() const;
  void setStallWatch(StallWatch watch);

  void sendDiagnostics(const DiagnosticsReport& report, std::stop_token stop) override;
  WhoAmI whoami(std::stop_token stop) override;
  DeviceClaim claim(const std::string& code, const std::string& deviceName,
                    std::stop_token stop) override;
  DeviceBegin beginDeviceSignIn(const std::string& deviceName, std::stop_token stop) override;
  DevicePoll pollDeviceSignIn(const std::string& nonce, std::stop_token stop) override;
  std::vector<TrovFolder> folders(const std::string& path, std::stop_token stop) override;
  std::vector<std::string> tags(std::stop_token stop) override;
  std::int64_t tagFiles(const std::vector<std::string>& paths, const std::vector<std::string>& tags,
                        std::stop_token stop) override;
  TrovShare createShare(const ShareRequest& request, std::stop_token stop) override;
  using TrovAPI::createShare;
  bool sharesSupported(std::stop_token stop) override;
  std::vector<TrovJob> findJobs(const std::string& query, std::stop_token stop) override;
  std::int64_t fileAgainstJob(const std::vector<std::string>& paths, std::int64_t jobID,
                              std::stop_token stop) override;
  std::string createFolder(const std::string& path, std::stop_token stop) override;
  TrovItem item(std::int64_t id, std::stop_token stop) override;
  TrovItem item(const std::string& path, std::stop_token stop) override;
  std::optional<BinnedItem> binned(const std::string& path, std::stop_token stop) override;
  ChildAnswer child(std::int64_t parent, const std::string& name, std::stop_token stop) override;
  TrovPage children(std::int64_t folder, const std::string& cursor, std::int64_t limit, bool ahead,
                    std::stop_token stop) override;
  using TrovAPI::children;
  TrovChanges changes(std::int64_t under, const std::optional<std::string>& since,
                      std::int64_t limit, std::stop_token stop) override;
  std::shared_ptr<TrovDownload> download(std::int64_t id, const std::filesystem::path& to) override;
  std::string rename(const std::string& path, const std::string& to, std::stop_token stop) override;
  std::string move(const std::string& path, const std::string& toFolder,
                   std::stop_token stop) override;
  std::string bin(const std::string& path, std::stop_token stop) override;
  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::stop_token stop) override;
  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::optional<std::int64_t> ingestID,
                    const std::optional<std::string>& source, std::stop_token stop) override;
  IngestStart ingestBegin(const std::string& drive, const std::string& destination,
                          std::int64_t files, std::int64_t bytes, bool emailMe,
                          std::stop_token stop) override;
  void ingestFinish(std::int64_t id, const std::vector<IngestFile>& skipped,
                    const std::vector<std::string>& leftOut, const std::vector<IngestFile>& notSent,
                    std::stop_token stop) override;
  void putChunk(const std::string& uploadID, std::int64_t index, const std::filesystem::path& file,
                std::int64_t offset, std::int64_t length, TokenBucket* limiter,
                const ChunkProgress& progress, std::stop_token stop) override;
  void putChunk(const std::string& uploadID, std::int64_t index, const std::filesystem::path& file,
                std::int64_t offset, std::span<const std::byte> bytes, TokenBucket* limiter,
                const ChunkProgress& progress, std::stop_token stop) override;
  std::string finish(const std::string& uploadID, std::stop_token stop) override;
  UploadStatus status(const std::string& uploadID, std::stop_token stop) override;
  void cancel(const std::string& uploadID, std::stop_token stop) override;

  // Where chunk `index` of an upload goes: under the chunk address the
  // upload's begin answer named (`viaApp` false: no token goes there), or
  // the service's own upload path under the base URL (`viaApp` true).
  struct ChunkTarget {
    std::string url;
    bool viaApp = false;
    bool operator==(const ChunkTarget&) const = default;
  };
  ChunkTarget chunkTarget(const std::string& uploadID, std::int64_t index) const;

  // A node route for a service URL, when a node that has proven it serves
  // the API (or proves it now, with one GET of "api/whoami") may carry it.
  // Never fails: a node that fails the proof is penalised and nothing is
  // given.
  std::optional<LANRoute> lanAPIRoute(std::string_view url, std::stop_token stop) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };

  // The request core: every JSON request goes through here once. It judges
  // only a 401 to a request that carries the token; every other status
  // comes back to the caller with its body.
  Answer send(std::string_view method, const std::string& path, const std::optional<Json>& body,
              bool auth, std::stop_token stop) const;
  // The same with the body's JSON text already written.
  Answer sendText(std::string_view method, const std::string& path,
                  std::optional<std::string> bodyText, bool auth, std::stop_token stop) const;

  // Remembers the chunk address a begin answer named for an upload; a
  // missing or unusable one forgets what was remembered before.
  void rememberChunkBase(const std::string& uploadID, const std::optional<std::string>& chunkURL);

  std::string requireToken() const;
  Date now() const;
  // A service path resolved against the base URL as a root-relative
  // reference.
  std::optional<std::string> serviceURL(std::string_view path) const;
  // Whether `url`'s host is the base URL's, without regard to case.
  bool onBaseHost(std::string_view url) const;

  // A failure of the session (or of our own callbacks), as the client
  // throws it: a stop is Cancelled, a TrovAPIError stays as it is, and
  // anything else is a transport failure with its sentence.
  [[noreturn]] static void throwAsClientError(const std::exception_ptr& error,
                                              std::stop_token stop);

  // The chunk upload and the download, each in a file of its own.
  struct ChunkUpload;
  struct Downloading;

  const std::string baseURL_;
  const std::string baseOrigin_;                 // scheme and authority as written
  const std::optional<std::string> baseHost_;    // lower-cased
  const std::optional<std::string> baseRoot_;    // the base resolved to "/"
  const std::optional<std::string> baseFolder_;  // the base with "/" after its path
  const TokenProvider tokenProvider_;
  const std::shared_ptr<HttpSession> session_;
  const std::shared_ptr<LANRouter> lan_;
  const std::shared_ptr<const LANTransfer> nodes_;
  const NodeRequest nodeRequest_;
  const Clock& clock_;

  mutable std::mutex chunkLock_;  // guards chunkBases_ and stallWatch_
  std::map<std::string, std::string> chunkBases_;
  StallWatch stallWatch_{45.0, 180.0};

  Sleeper& sleeper_;
  const NodeFirst nodeFirst_;
  RedirectWatcher redirects_;
  StallWatcher stallWatcher_;
  std::atomic<std::int64_t> nextTaskID_{0};  // of watched downloads
  // Last, so that it goes first: the downloads still running are stopped
  // and waited for while everything they use is still there.
  TaskGroup downloads_;
};

}  // namespace trov
