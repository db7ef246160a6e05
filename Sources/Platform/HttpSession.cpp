#include "Platform/HttpSession.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Cancelled.hpp"
#include "Platform/CurlHandles.hpp"

namespace trov {

namespace fs = std::filesystem;

namespace {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Field names and host names are ASCII: folded without the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// Two searches for one byte each: find_first_of("\r\n") calls memchr once a
// character, which cost more than the rest of a call's header checks.
bool holdsLineBreak(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

// A header field's name that would make more or less than one field.
bool isBadFieldName(std::string_view name) {
  return holdsLineBreak(name) || name.find(':') != std::string_view::npos;
}

// Where the authority of an absolute address that begins `url` ends (at the
// first "/", "?" or "#" after "://"), or npos when `url` has no "://".
std::size_t authorityEnd(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return std::string_view::npos;
  const auto end = std::find_if(url.begin() + static_cast<std::ptrdiff_t>(authority) + 3, url.end(),
                                [](char c) { return c == '/' || c == '?' || c == '#'; });
  return static_cast<std::size_t>(end - url.begin());
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The parts of an address that decide where it goes.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
  // The name of the pool of connections to it.
  std::string key() const { return scheme + "://" + host + ":" + port; }
};

std::optional<Origin> originOf(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(u.get(), which, &raw, flags);
    const CurlText value(raw);
    if (code != CURLUE_OK || !value) return std::nullopt;
    std::string text(value.get());
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

// Throws when the address is not one this session may reach.
Origin checkedOrigin(const std::string& url) {
  auto origin = originOf(url);
  if (!origin) throw UrlError(UrlErrorCode::badURL, "The address is not valid.");
  if (origin->scheme != "http" && origin->scheme != "https")
    throw UrlError(UrlErrorCode::unsupportedURL, "The address is not an http or https address.");
  if (origin->scheme == "http" && !isLoopbackHost(origin->host))
    throw UrlError(UrlErrorCode::secureConnectionRequired,
                   "A secure connection is needed: plain http is allowed only to this computer.");
  return *origin;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

UrlError transportError(CURLcode code, long osErrno, long verifyResult, const char* detail) {
  using namespace UrlErrorCode;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return UrlError(timedOut, "The request timed out.");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return UrlError(cannotFindHost, "A server with the specified hostname could not be found.");
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN)
        return UrlError(notConnectedToInternet, "The Internet connection appears to be offline.");
      return UrlError(cannotConnectToHost, "Could not connect to the server.");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND:  // a kept-alive connection died and a streamed body cannot be sent
                                  // twice
      return UrlError(networkConnectionLost, "The network connection was lost.");
    case CURLE_PEER_FAILED_VERIFICATION:
      if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED ||
          verifyResult == X509_V_ERR_CERT_NOT_YET_VALID)
        return UrlError(serverCertificateHasBadDate,
                        "The certificate for this server has expired or is not yet valid.");
      return UrlError(serverCertificateUntrusted, "The certificate for this server is invalid.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return UrlError(secureConnectionFailed, "A secure connection to the server cannot be made.");
    case CURLE_URL_MALFORMAT:
      return UrlError(badURL, "The address is not valid.");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return UrlError(unsupportedURL, "The address is not an http or https address.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return UrlError(badServerResponse, "The server gave a bad answer.");
    case CURLE_WRITE_ERROR:
      return UrlError(cannotWriteToFile, "The downloaded data could not be written.");
    default:
      return UrlError(unknown, std::string("The request failed: ") +
                                   (detail && *detail ? detail : curl_easy_strerror(code)));
  }
}

enum class Kind { data, upload, download };

constexpr long kUploadBuffer = 262'144;
// A download's body is read and written 256 KiB at a time rather than
// libcurl's 16 KiB: a large file comes down about a fifth faster here.
constexpr long kDownloadBuffer = 262'144;

struct Transfer;

// One kept-alive connection to one origin: an easy handle driven by a multi
// handle of its own, so the call that holds it can be woken at once by a
// stop or by its body source.
struct Connection {
  CurlMulti multi;
  CurlEasy easy;
  bool prepared = false;  // its fixed options are set
  // The thread whose call had it last. libcurl grows and frees its buffers
  // in the call; memory from another thread's malloc arena takes that
  // arena's lock, which its own thread is using at the same moment.
  std::thread::id lastThread;
  // The call it carries now. libcurl's callbacks are handed the connection,
  // which stays put, so their data and the error buffer are set once.
  Transfer* current = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  // Options that differ between kinds of calls, as last set (0: never).
  long bufferSize = 0;
  long connectTimeoutMs = 0;
  long noProgress = -1;
  bool headersTold = false;  // the header function and its data are set
  // The current call's header lines (see setUp).
  std::string headerText;
  std::vector<std::size_t> headerStarts;
  std::vector<curl_slist> headerLines;
};

// One call, on its caller's thread, from its start to its answer. Only the
// fields under "shared" are touched from other threads.
struct Transfer {
  Kind kind = Kind::data;
  const HttpRequest* request = nullptr;
  BodySource* source = nullptr;
  std::int64_t length = 0;
  const HttpProgress* progress = nullptr;
  int fd = -1;                 // download target
  std::filesystem::path file;  // download target's path
  std::int64_t written = 0;    // body bytes in the target, this hop
  bool bodyFileTold = false;   // request->bodyFile was called

  HttpResponse response;
  CURL* easy = nullptr;  // of the connection in use
  std::string url;
  std::string method;
  bool hasBody = false;  // the current hop sends the request's body
  bool stripAuthorization = false;
  int redirects = 0;
  bool paused = false;
  bool sourceStarted = false;
  // An upload's body as its source holds it in memory (BodySource::whole),
  // sent from there with the request; empty when it is pulled.
  std::span<const std::byte> inMemory;
  bool sourceEndedEarly = false;
  bool writeFailed = false;
  // This hop's request was handed to a connection that was up. libcurl sends
  // it once more on a fresh connection when a kept-alive one dies before
  // any answer, so a failure to connect after that is a lost connection:
  // the server may have had the request and carried it out.
  bool handedOver = false;
  std::exception_ptr callbackError;  // a caller's callback threw; the call ends with it
  std::int64_t pulled = 0;
  std::int64_t lastReported = -1;
  curl_off_t lastUp = 0;
  curl_off_t lastDown = 0;
  MonoTime started;
  MonoTime lastActivity;
  Seconds idleLimit{60.0};
  // The session's running calls, linked through the calls themselves so
  // that a call's start allocates nothing (guarded by the session's mutex).
  Transfer* previousRunning = nullptr;
  Transfer* nextRunning = nullptr;
  bool linked = false;  // among the session's running calls

  // shared
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> wakeRequested{false};
  std::mutex wakeLock;     // guards `multi`
  CURLM* multi = nullptr;  // the connection in use, if any

  void touch() { lastActivity = std::chrono::steady_clock::now(); }
  // From any thread: the caller's loop looks again at once.
  void wake() {
    std::lock_guard lock(wakeLock);
    if (multi) curl_multi_wakeup(multi);
  }
  void use(CURLM* connection) {
    std::lock_guard lock(wakeLock);
    multi = connection;
  }
};

// The call a libcurl callback is for: callbacks are handed the connection.
Transfer* callOf(void* user) {
  return static_cast<Connection*>(user)->current;
}

// Set only on calls that keep the answer's header fields.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = callOf(user);
  size_t n = size * count;
  std::string_view line(data, n);
  t->touch();
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after a 1xx, or on a new hop)
    t->response.headers.reserve(12);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

int onPrereq(void* user, char*, char*, int, int) {
  if (Transfer* t = static_cast<Connection*>(user)->current) t->handedOver = true;
  return CURL_PREREQFUNC_OK;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = callOf(user);
  size_t n = size * count;
  t->touch();
  if (t->kind == Kind::download) {
    if (!t->bodyFileTold && t->request->bodyFile) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 299) {
        t->bodyFileTold = true;
        try {
          t->request->bodyFile(t->file);
        } catch (...) {
          t->callbackError = std::current_exception();
          return 0;
        }
      }
    }
    size_t written = 0;
    while (written < n) {
      ssize_t w = ::write(t->fd, data + written, n - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->writeFailed = true;
        return 0;
      }
      written += static_cast<size_t>(w);
    }
    t->written += static_cast<std::int64_t>(n);
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = callOf(user);
  std::int64_t left = t->length - t->pulled;
  if (left <= 0) return 0;
  size_t room = std::min<size_t>(size * count, static_cast<size_t>(left));
  BodySource::Pull pull;
  try {
    pull = t->source->pull(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer), room));
  } catch (...) {
    t->callbackError = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  switch (pull.kind) {
    case BodySource::Pull::Kind::bytes:
      if (pull.count == 0) break;
      t->pulled += static_cast<std::int64_t>(pull.count);
      t->touch();  // libcurl asks for more only once it has sent what it had
      return pull.count;
    case BodySource::Pull::Kind::end:
      t->sourceEndedEarly = true;
      return CURL_READFUNC_ABORT;
    case BodySource::Pull::Kind::wait:
      break;
  }
  t->paused = true;
  return CURL_READFUNC_PAUSE;
}

// Set only on calls given a progress callback.
int onProgress(void* user, curl_off_t downTotal, curl_off_t, curl_off_t, curl_off_t upNow) {
  auto* t = callOf(user);
  try {
    if (t->kind == Kind::upload) {
      if (upNow != t->lastReported) {
        t->lastReported = upNow;
        (*t->progress)(upNow, t->length);
      }
    } else if (t->kind == Kind::download) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      // The bytes written, not those received: a reader may follow them.
      if (!isRedirectStatus(status) && t->written != t->lastReported) {
        t->lastReported = t->written;
        (*t->progress)(t->written, downTotal > 0 ? downTotal : -1);
      }
    }
  } catch (...) {
    t->callbackError = std::current_exception();
    return 1;  // abort
  }
  return 0;
}

// Every call runs on its caller's thread over one of its host's kept-alive
// connections; at most maxConnectionsPerHost of them exist per host, and a
// call that finds them all taken waits for one. TLS sessions are shared
// between the connections, the connections themselves never are. Each
// connection keeps its own name lookups (in its multi handle): it looks a
// name up only when it opens, and a shared cache would be locked and swept
// at the end of every call.
class CurlHttpSession final : public HttpSession {
 public:
  explicit CurlHttpSession(Configuration configuration) : config_(std::move(configuration)) {
    initialiseCurlOnce();
    share_.reset(curl_share_init());
    if (!share_) throw std::runtime_error("Could not set up the network session.");
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The session's own header fields; those a line break would turn into
    // more than one field never go out.
    for (const auto& [name, value] : config_.additionalHeaders) {
      if (isBadFieldName(name) || holdsLineBreak(value)) continue;
      additionalHeaders_.emplace_back(name, value);
    }
    if (!config_.caPem.empty()) {
      caBlob_.data = config_.caPem.data();
      caBlob_.len = config_.caPem.size();
      caBlob_.flags = CURL_BLOB_NOCOPY;
    }
  }

  ~CurlHttpSession() override {
    std::unique_lock lock(mutex_);
    closing_ = true;
    for (Transfer* t = running_; t; t = t->nextRunning) {
      t->cancelRequested = true;
      t->wake();
    }
    for (auto& [key, pool] : pools_) pool.freed.notify_all();
    ended_.wait(lock, [&] { return running_ == nullptr; });
    // The connections go before the share they use.
    pools_.clear();
  }

  HttpResponse data(const HttpRequest& request, std::stop_token stop) override {
    Transfer t;
    t.kind = Kind::data;
    t.request = &request;
    return perform(t, stop);
  }

  HttpResponse upload(const HttpRequest& request, BodySource& body, std::int64_t length,
                      const HttpProgress& progress, std::stop_token stop) override {
    Transfer t;
    t.kind = Kind::upload;
    t.request = &request;
    t.source = &body;
    t.length = std::max<std::int64_t>(0, length);
    t.progress = &progress;
    // The source is finished on every way out, also when the call never
    // started it, and only once nothing can pull from it any more.
    struct Finish {
      BodySource& source;
      ~Finish() { source.finish(); }
    } finish{body};
    return perform(t, stop);
  }

  HttpDownload download(const HttpRequest& request, const HttpProgress& progress,
                        std::stop_token stop) override {
    Transfer t;
    t.kind = Kind::download;
    t.request = &request;
    t.progress = &progress;
    fs::path folder = !request.downloadFolder.empty()    ? request.downloadFolder
                      : !config_.temporaryFolder.empty() ? config_.temporaryFolder
                                                         : fs::temp_directory_path();
    std::string pattern = (folder / "trov-download-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
      throw UrlError(UrlErrorCode::cannotCreateFile, "Could not make a file for the download.");
    struct Close {
      int fd;
      ~Close() { ::close(fd); }  // only written to, and judged by the transfer's own outcome
    } close{fd};
    t.fd = fd;
    t.file = pattern;
    DownloadedFile file{fs::path(pattern)};  // removed again if the call fails
    HttpResponse response = perform(t, stop);
    return HttpDownload{std::move(response), std::move(file)};
  }

  std::size_t callsWaitingForConnection() const override {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  struct Pool {
    std::condition_variable_any freed;
    std::vector<std::unique_ptr<Connection>> idle;
    int inUse = 0;
    int waiting = 0;  // calls waiting in take() for one of its connections
  };

  // Marks a call as running, so that the session's end can stop it and
  // waits for it. A call is linked in when it takes its first connection and
  // out when it gives its last one back, in the same hold of the lock: each
  // hold is one more chance for the four file workers to meet on it.
  void link(Transfer& t) {
    if (t.linked) return;
    if (closing_) throw Cancelled();
    t.nextRunning = running_;
    if (running_) running_->previousRunning = &t;
    running_ = &t;
    t.linked = true;
  }
  void unlink(Transfer& t) {
    if (!t.linked) return;
    if (t.previousRunning) t.previousRunning->nextRunning = t.nextRunning;
    if (t.nextRunning) t.nextRunning->previousRunning = t.previousRunning;
    if (running_ == &t) running_ = t.nextRunning;
    t.linked = false;
    // Only the session's end waits for the last call.
    if (closing_) ended_.notify_all();
  }
  // Takes a call out of the running ones if no connection's return did.
  class Running {
   public:
    Running(CurlHttpSession& session, Transfer& t) : session_(session), t_(t) {}
    ~Running() {
      if (!t_.linked) return;  // only this thread changes it
      std::lock_guard lock(session_.mutex_);
      session_.unlink(t_);
    }

   private:
    CurlHttpSession& session_;
    Transfer& t_;
  };

  // A connection taken from its host's pool for one hop of one call.
  class Lease {
   public:
    Lease(CurlHttpSession& session, Transfer& t, const std::string& key,
          std::unique_ptr<Connection> connection)
        : session_(session), t_(t), key_(key), connection_(std::move(connection)) {
      t_.use(connection_->multi.get());
    }
    ~Lease() {
      t_.use(nullptr);
      session_.giveBack(key_, std::move(connection_), last_ ? &t_ : nullptr);
    }
    Connection& operator*() const { return *connection_; }
    // Another hop of the same call follows this one.
    void followedByAnotherHop() { last_ = false; }

   private:
    CurlHttpSession& session_;
    Transfer& t_;
    const std::string& key_;  // outlives the lease
    std::unique_ptr<Connection> connection_;
    bool last_ = true;
  };

  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpSession*>(user)->shareLocks_[data].lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpSession*>(user)->shareLocks_[data].unlock();
  }

  // An origin and the name of its pool.
  struct Destination {
    Origin origin;
    std::string key;
  };
  // A thread's last destination, and the session it was for.
  struct LastDestination {
    std::uint64_t session = 0;
    std::string prefix;
    std::shared_ptr<const Destination> destination;
  };

  // checkedOrigin() of `url`, remembered by the scheme and authority as
  // written, which alone decide it: a session's calls go to a few hosts,
  // and taking every address apart costs more than the rest of the set-up.
  // Each thread keeps the last one its calls went to beside it, a copy of
  // its own: a file worker's calls go to one host, and the shared table's
  // lock and the shared copy's count would be touched by every worker at
  // every call.
  std::shared_ptr<const Destination> destinationOf(const std::string& url) {
    auto made = [&] {
      Origin origin = checkedOrigin(url);
      std::string key = origin.key();
      return std::make_shared<const Destination>(Destination{std::move(origin), std::move(key)});
    };
    const auto end = authorityEnd(url);
    if (end == std::string::npos) return made();
    const std::string_view prefix = std::string_view(url).substr(0, end);
    thread_local LastDestination last;
    if (last.session == number_ && last.prefix == prefix) return last.destination;
    std::shared_ptr<const Destination> destination;
    {
      std::lock_guard lock(originsLock_);
      if (const auto found = origins_.find(prefix); found != origins_.end())
        destination = found->second;
    }
    if (!destination) {
      destination = made();
      std::lock_guard lock(originsLock_);
      if (origins_.size() >= 64) origins_.clear();  // a session that meets many hosts keeps few
      origins_.emplace(std::string(prefix), destination);
    }
    last = {number_, std::string(prefix), std::make_shared<const Destination>(*destination)};
    return last.destination;
  }

  MonoTime deadline(const Transfer& t) const {
    return t.started + std::chrono::duration_cast<Duration>(config_.resourceTimeout);
  }

  // Waits for one of the host's connections: an idle one, or a new one while
  // fewer than the limit are open. Waiting is not idleness, but the
  // resource time-out still bounds it.
  std::unique_ptr<Connection> take(const std::string& key, Transfer& t, std::stop_token stop) {
    const int limit = std::max(1, config_.maxConnectionsPerHost);
    std::unique_ptr<Connection> connection;
    {
      std::unique_lock lock(mutex_);
      link(t);  // before any wait, so that the session's end waits for it
      Pool& pool = pools_[key];
      auto free = [&] { return closing_ || t.cancelRequested || pool.inUse < limit; };
      if (!free()) {
        ++waiting_;
        ++pool.waiting;
        const bool got = pool.freed.wait_until(lock, stop, deadline(t), free);
        --pool.waiting;
        --waiting_;
        if (!got && !stop.stop_requested())
          throw UrlError(UrlErrorCode::timedOut, "The request timed out.");
      }
      if (closing_ || t.cancelRequested || stop.stop_requested()) throw Cancelled();
      ++pool.inUse;
      if (!pool.idle.empty()) {
        // The last one this thread used, else the one used last.
        auto at = std::prev(pool.idle.end());
        for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it)
          if ((*it)->lastThread == std::this_thread::get_id()) at = it;
        connection = std::move(*at);
        pool.idle.erase(at);
      }
    }
    if (connection) {
      connection->lastThread = std::this_thread::get_id();
      return connection;
    }
    connection = std::make_unique<Connection>();
    connection->multi.reset(curl_multi_init());
    connection->easy.reset(curl_easy_init());
    if (!connection->multi || !connection->easy) {
      giveBack(key, nullptr);
      throw UrlError(UrlErrorCode::unknown, "The request could not be started.");
    }
    curl_multi_setopt(connection->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    connection->lastThread = std::this_thread::get_id();
    return connection;
  }

  // `ended`: the call whose last connection this was.
  void giveBack(const std::string& key, std::unique_ptr<Connection> connection,
                Transfer* ended = nullptr) {
    std::unique_lock lock(mutex_);
    if (connection && closing_) {
      // Closed outside the lock, and before the call counts as ended: the
      // session's end waits for the last call and then ends the TLS share,
      // which a connection still open would keep in use (and lock through
      // the session it names).
      lock.unlock();
      connection.reset();
      lock.lock();
    }
    if (ended) unlink(*ended);
    Pool& pool = pools_[key];
    --pool.inUse;
    if (connection) pool.idle.push_back(std::move(connection));
    if (pool.waiting > 0) pool.freed.notify_one();
  }

  HttpResponse perform(Transfer& t, std::stop_token stop) {
    if (stop.stop_requested()) throw Cancelled();
    Running running(*this, t);
    std::stop_callback onStop(stop, [&t] {
      t.cancelRequested = true;
      t.wake();
    });
    t.started = std::chrono::steady_clock::now();
    t.url = t.request->url;
    t.method = t.request->method.empty() ? "GET" : t.request->method;
    t.hasBody = t.kind == Kind::upload || (t.kind == Kind::data && !t.request->body.empty());
    t.idleLimit = t.request->timeout.value_or(config_.requestTimeout);
    try {
      for (;;) {
        const auto destination = destinationOf(t.url);
        if (t.kind == Kind::upload && !t.sourceStarted) {
          t.sourceStarted = true;
          t.source->start([&t] {
            t.wakeRequested = true;
            t.wake();
          });
          if (const auto whole = t.length > 0 ? t.source->whole() : std::nullopt) {
            // Fewer bytes than the call sends is a body that ended early,
            // as it would be when pulled.
            if (whole->size() < static_cast<std::size_t>(t.length))
              throw UrlError(UrlErrorCode::requestBodyStreamExhausted,
                             "The upload's body ended too early.");
            t.inMemory = whole->first(static_cast<std::size_t>(t.length));
          }
        }
        const std::string& key = destination->key;
        Lease connection(*this, t, key, take(key, t, stop));
        // A stop that came before the connection was in place woke nothing.
        if (t.cancelRequested) throw Cancelled();
        setUp(t, *connection, destination->origin);
        if (!answered(t, *connection, drive(t, *connection))) return std::move(t.response);
        connection.followedByAnotherHop();
      }
    } catch (...) {
      // A call stopped by its caller is cancelled, whatever the transport
      // said at the same moment.
      if (stop.stop_requested() || t.cancelRequested) throw Cancelled();
      throw;
    }
  }

  // Runs the current hop on the caller's thread until curl is done with it.
  CURLcode drive(Transfer& t, Connection& connection) {
    CURLM* multi = connection.multi.get();
    CURL* easy = connection.easy.get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      throw UrlError(UrlErrorCode::unknown, "The request could not be started.");
    struct Remove {
      CURLM* multi;
      CURL* easy;
      ~Remove() { curl_multi_remove_handle(multi, easy); }
    } remove{multi, easy};
    t.touch();
    for (;;) {
      if (t.cancelRequested) throw Cancelled();
      if (t.wakeRequested.exchange(false) && t.paused) {
        t.paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) return msg->data.result;
      }
      if (t.request->watch) {
        t.request->watch(t.kind == Kind::download
                             ? t.written
                             : static_cast<std::int64_t>(t.response.body.size()));
      }
      const MonoTime now = std::chrono::steady_clock::now();
      MonoTime idleEnd = t.lastActivity + std::chrono::duration_cast<Duration>(t.idleLimit);
      // Bytes that moved without a callback of ours (a request body sent
      // from memory) are looked for only when the call seems idle.
      if (now >= idleEnd && bytesMoved(t))
        idleEnd = now + std::chrono::duration_cast<Duration>(t.idleLimit);
      const MonoTime end = std::min(idleEnd, deadline(t));
      if (now >= end) throw UrlError(UrlErrorCode::timedOut, "The request timed out.");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 1000)),
                      nullptr);
    }
  }

  // Whether libcurl's count of bytes sent or received (body bytes, and the
  // answer's header bytes, which a call that keeps no headers is not told
  // of) moved since the last look; if so the call is not idle.
  static bool bytesMoved(Transfer& t) {
    curl_off_t up = 0;
    curl_off_t down = 0;
    long headerBytes = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &headerBytes);
    down += headerBytes;
    if (up == t.lastUp && down == t.lastDown) return false;
    t.lastUp = up;
    t.lastDown = down;
    t.touch();
    return true;
  }

  // The options that stay the same for every call over a connection, set
  // once when it opens: its pool is its origin's, and the session's
  // configuration does not change. Resetting and setting them again for
  // every call cost more than the rest of a small request's set-up.
  void prepare(Connection& connection, const Origin& origin) {
    CURL* e = connection.easy.get();
    curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (config_.caFile || !config_.caPem.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      if (config_.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, config_.caFile->c_str());
      if (!config_.caPem.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &caBlob_);
    }
    if (isLoopbackHost(origin.host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &connection);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &connection);
    curl_easy_setopt(e, CURLOPT_READDATA, &connection);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &connection);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, connection.errorText);
  }

  // Sets a long option the connection's calls differ in, when this call's
  // value is not the one it has.
  static void setIfChanged(CURL* e, CURLoption option, long& current, long value) {
    if (current == value) return;
    curl_easy_setopt(e, option, value);
    current = value;
  }

  // The options of one call (one hop of it). Whatever an earlier call over
  // the same connection set that this one might read is set again here.
  void setUp(Transfer& t, Connection& connection, const Origin& origin) {
    CURL* e = connection.easy.get();
    if (!std::exchange(connection.prepared, true)) prepare(connection, origin);
    connection.current = &t;
    connection.errorText[0] = '\0';
    t.easy = e;
    t.paused = false;
    t.handedOver = false;
    t.lastReported = -1;
    t.lastUp = t.lastDown = 0;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    auto idleMs = static_cast<long>(std::max(1.0, t.idleLimit.count() * 1000.0));
    setIfChanged(e, CURLOPT_CONNECTTIMEOUT_MS, connection.connectTimeoutMs, idleMs);
    // The connection may carry a download after a small call or before one.
    setIfChanged(e, CURLOPT_BUFFERSIZE, connection.bufferSize,
                 t.kind == Kind::download ? kDownloadBuffer : long{CURL_MAX_WRITE_SIZE});
    // The progress callback runs at every turn of the call's loop: only a
    // call that reports progress has it.
    const bool reports = t.progress && *t.progress;
    setIfChanged(e, CURLOPT_NOPROGRESS, connection.noProgress, reports ? 0L : 1L);
    // libcurl hands every header line of the answer over, one copy and
    // call each: only a call that keeps them is given them. Without a
    // function of its own, libcurl would write the lines to the header data
    // (or to the body's function), so both go together.
    if (connection.headersTold != t.request->keepHeaders) {
      connection.headersTold = t.request->keepHeaders;
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, connection.headersTold ? onHeader : nullptr);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, connection.headersTold ? &connection : nullptr);
    }
    // An earlier POST's body must go: libcurl takes a request that has one
    // for a body it need not rewind, and a streamed upload that it sends
    // again on a fresh connection (when a kept-alive one died under it)
    // would go out without its first bytes, for the service to wait on for
    // ever. Naming a body makes the request a POST, so this comes first;
    // every call then starts as a plain GET, which also ends an earlier
    // upload or HEAD, and names no method of its own.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);

    const std::string& requestBody = t.request->body;
    const bool fromMemory = t.kind == Kind::upload && t.hasBody && !t.inMemory.empty();
    bool streamed = t.kind == Kind::upload && t.hasBody && !fromMemory;
    bool sendsBody = false;  // curl would name a form type for it unless told otherwise
    if (t.method == "GET" && !t.hasBody) {
      // the plain GET every call starts as
    } else if (t.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (streamed) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.length));
      if (t.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
      sendsBody = true;
    } else if (t.hasBody || t.method == "POST") {
      // A body in memory goes as libcurl's own, which it writes into the
      // request's first packet when small and can send again on a fresh
      // connection.
      const std::string_view body =
          fromMemory ? std::string_view(reinterpret_cast<const char*>(t.inMemory.data()),
                                        t.inMemory.size())
                     : std::string_view(t.hasBody ? requestBody : empty_);
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
      sendsBody = true;
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }

    // The lines are written one after another into the connection's own
    // buffer and the list's nodes point into it: a call allocates nothing
    // for its header lines once its connection has carried a few calls.
    // libcurl reads the list only while a call runs, and the next call over
    // the connection sets it anew.
    std::string& text = connection.headerText;
    std::vector<std::size_t>& starts = connection.headerStarts;
    text.clear();
    starts.clear();
    auto add = [&](std::string_view name, std::string_view separator, std::string_view value) {
      starts.push_back(text.size());
      text.append(name).append(separator).append(value).push_back('\0');
    };
    auto dropped = [&](const std::string& name) {
      return t.stripAuthorization && equalsIgnoringCase(name, "Authorization");
    };
    const HttpHeaders& headers = t.request->headers;
    // The session's own fields were checked when it was made.
    for (const auto& [name, value] : additionalHeaders_) {
      if (headerValue(headers, name) || dropped(name)) continue;
      add(name, ": ", value);
    }
    for (const auto& [name, value] : headers) {
      // Header injection through a name or value: refuse line breaks outright.
      if (dropped(name) || isBadFieldName(name) || holdsLineBreak(value)) continue;
      if (!t.hasBody && (equalsIgnoringCase(name, "Content-Type"))) continue;
      add(name, value.empty() ? ";" : ": ", value);
    }
    // libcurl asks for "100-continue" only before a body of its own.
    if (sendsBody) add("Expect:", "", "");
    if (sendsBody && !(t.hasBody && headerValue(headers, "Content-Type")))
      add("Content-Type:", "", "");
    std::vector<curl_slist>& lines = connection.headerLines;
    lines.resize(starts.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      lines[i].data = text.data() + starts[i];
      lines[i].next = i + 1 < lines.size() ? &lines[i + 1] : nullptr;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines.empty() ? nullptr : lines.data());
  }

  // The current hop ended with `result`: throws its failure, or says
  // whether a redirect is to be followed (true) or the answer is in.
  bool answered(Transfer& t, const Connection& connection, CURLcode result) {
    if (result != CURLE_OK) {
      if (t.callbackError) std::rethrow_exception(t.callbackError);
      if (t.sourceEndedEarly)
        throw UrlError(UrlErrorCode::requestBodyStreamExhausted,
                       "The upload's body ended too early.");
      if (t.writeFailed)
        throw UrlError(UrlErrorCode::cannotWriteToFile,
                       "The downloaded data could not be written.");
      long osErrno = 0;
      long verify = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
      curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (result == CURLE_COULDNT_CONNECT && t.handedOver)
        throw transportError(CURLE_SEND_ERROR, osErrno, verify, connection.errorText);
      throw transportError(result, osErrno, verify, connection.errorText);
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    // The address moves into the answer once no other hop follows.
    auto final = [&] {
      t.response.url = std::move(t.url);
      return false;
    };
    char* location = nullptr;
    if (isRedirectStatus(status)) curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) return final();
    HttpRedirect redirect{static_cast<int>(status), t.url, location, t.response.headers};
    if (t.request->allowRedirect && !t.request->allowRedirect(redirect)) return final();
    follow(t, redirect);
    return true;
  }

  void follow(Transfer& t, const HttpRedirect& redirect) {
    if (++t.redirects > config_.maxRedirects)
      throw UrlError(UrlErrorCode::httpTooManyRedirects, "There were too many redirects.");
    auto from = originOf(t.url);
    Origin to = checkedOrigin(redirect.to);
    // The token belongs to the service that was asked; another origin never
    // sees it, and once dropped it stays dropped for the rest of the chain.
    if (!from || !(*from == to)) t.stripAuthorization = true;
    bool keepsMethod = redirect.status == 307 || redirect.status == 308;
    if (!keepsMethod && t.method != "HEAD" && (redirect.status == 303 || t.method == "POST")) {
      t.method = "GET";
      t.hasBody = false;
    }
    if (t.kind == Kind::upload && t.hasBody)
      throw UrlError(UrlErrorCode::requestBodyStreamExhausted,
                     "The upload was redirected and its body cannot be sent twice.");
    t.url = redirect.to;
    t.response = HttpResponse{};
    if (t.kind == Kind::download) {
      t.written = 0;
      if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0)
        throw UrlError(UrlErrorCode::cannotWriteToFile,
                       "The downloaded data could not be written.");
    }
  }

  Configuration config_;
  // Tells this session apart from every other, also one made later at the
  // same address (a thread's last destination names it).
  const std::uint64_t number_ = nextNumber();
  static std::uint64_t nextNumber() {
    static std::atomic<std::uint64_t> made{0};
    return ++made;
  }
  HttpHeaders additionalHeaders_;
  std::mutex originsLock_;  // guards origins_
  std::map<std::string, std::shared_ptr<const Destination>, std::less<>> origins_;
  curl_blob caBlob_{};
  const std::string empty_;
  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  CurlShare share_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Pool> pools_;
  Transfer* running_ = nullptr;  // the first of the running calls
  std::condition_variable ended_;
  std::size_t waiting_ = 0;
  bool closing_ = false;
};

}  // namespace

std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equalsIgnoringCase(n, name)) return v;
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (equalsIgnoringCase(host, "localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::unique_ptr<HttpSession> makeHttpSession(HttpSession::Configuration configuration) {
  return std::make_unique<CurlHttpSession>(std::move(configuration));
}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

DownloadedFile::~DownloadedFile() {
  if (!path_.empty()) {
    std::error_code ignored;  // already moved away by the caller, or gone
    fs::remove(path_, ignored);
  }
}

}  // namespace trov
