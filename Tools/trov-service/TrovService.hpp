#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FaultScript.hpp"
#include "HttpServer.hpp"
#include "ServiceStore.hpp"

namespace trov::service {

// The local trov service: an HTTP(S) server on a loopback address that
// speaks the service API, keeps its files in a data folder, and misbehaves
// on purpose when its fault script says so.
class TrovService {
 public:
  struct Options {
    std::filesystem::path dataFolder;
    std::string host = "127.0.0.1";  // must be a loopback address
    int port = 0;                    // 0: any free port
    // Both given: serve https with this certificate chain and key (PEM).
    std::optional<std::filesystem::path> tlsCertificate;
    std::optional<std::filesystem::path> tlsKey;
    std::int64_t chunkSize = 8 * 1024 * 1024;
    std::int64_t quota = std::int64_t{1} << 40;  // bytes the trov may hold
    // The least time between two polls of one browser sign-in; a poll
    // sooner is answered 429.
    std::chrono::milliseconds pollInterval{1000};
    const Clock* clock = nullptr;  // the system's when none
    // Lines for the person running the service (sign-in addresses, codes).
    std::function<void(const std::string&)> console;
    // Served as they are under /downloads/ (an update feed, its archives),
    // to anyone; none: no downloads.
    std::optional<std::filesystem::path> downloadsFolder;
    // Tests: run by a check that has its verdict, before the file lands.
    std::function<void(const std::string& uploadId)> beforeLanding;
    // How long a connection may keep the service waiting.
    ConnectionTiming timing;
  };

  // One request as it arrived, for tests that check what a client sent.
  struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, with the query
    std::vector<std::pair<std::string, std::string>> headers;
    int remotePort = 0;  // tells connections apart

    std::optional<std::string> header(std::string_view name) const;
  };

  // Throws std::invalid_argument when the host is not a loopback address.
  explicit TrovService(Options options);
  ~TrovService();
  TrovService(const TrovService&) = delete;
  TrovService& operator=(const TrovService&) = delete;

  // Binds and serves on threads of its own. Returns the port. Throws
  // std::runtime_error when the address cannot be bound.
  int start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" (https with a certificate).
  std::string baseURL() const;

  ServiceStore& store() { return *store_; }
  FaultScript& faults() { return faults_; }
  // Lets every answer a "stall_answer" fault holds go on (clearing the
  // faults over the control API does this too).
  void releaseStalls();
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

 private:
  struct Exchange;
  struct Route;
  // Who may use a route.
  enum class Access {
    open,      // anybody: sign-in, chunk addresses handed out, the sign-in page
    device,    // a signed-in device
    download,  // a device at Download access or above
    change,    // a device at Change access or above
    control,   // this computer
  };

  void handle(const Request& req, BodyReader& body, Response& res);
  bool applyFault(Exchange& ex);
  void addRoutes();
  void addControlRoutes();
  void addDevicePageRoutes();
  void addDownloadRoutes();
  void route(Exchange& ex);
  // The route for a method and a path's segments, with the segments its
  // "{}" took; none when there is none (`allowed` then gets the methods
  // the path takes).
  const Route* findRoute(const std::string& method, const std::vector<std::string>& parts,
                         std::vector<std::string>& args, std::set<std::string>* allowed) const;
  // The most bytes of body a request may carry (0: none).
  std::int64_t bodyLimit(std::string_view method, std::string_view target) const;
  void enter(Exchange& ex, Access access);  // throws 401/403
  void beginUpload(Exchange& ex);
  void putChunk(Exchange& ex, const std::string& uploadId, const std::string& index);
  void respond(Exchange& ex);

  Device requireDevice(const Exchange& ex) const;
  Json readJson(Exchange& ex);
  // How much of a body came.
  enum class BodyRead { whole, tooLong, broken };
  // Reads at most `limit` bytes of the body into `sink`. A body longer than
  // that, or one that broke off (the connection ended, or its chunks were
  // not well formed), ends the connection once the answer is written, since
  // what follows it cannot be told apart.
  BodyRead readBody(Exchange& ex, std::int64_t limit,
                    const std::function<bool(const char*, std::size_t)>& sink);
  // Reads what is left of the body, up to the route's limit. Throws the
  // refusal of a body that came too slowly or was not well framed, so that
  // nothing is done for such a request.
  void drain(Exchange& ex);
  // Throws the refusal of a body that did not come whole.
  [[noreturn]] static void refuseBrokenBody(const Exchange& ex);
  void hold(int milliseconds);
  // As hold(), ending early too when the stalls are released.
  void holdStalled(int milliseconds);
  void dropConnection(const Request& req) const;
  void shutdownConnections(int remotePort) const;  // -1: every client
  void record(const Request& req);
  void say(const std::string& line) const;

  Options options_;
  std::unique_ptr<ServiceStore> store_;
  std::vector<Route> routes_;
  FaultScript faults_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;  // guards requests_, stopping_ and stallReleases_
  std::condition_variable released_;
  bool stopping_ = false;
  std::uint64_t stallReleases_ = 0;
  std::deque<RecordedRequest> requests_;
};

}  // namespace trov::service
