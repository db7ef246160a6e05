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
#include <mutex>
#include <thread>

#include "Platform/BufferPool.hpp"
#include "Platform/Cancelled.hpp"

namespace trov {

namespace fs = std::filesystem;

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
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
};

std::optional<Origin> originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> result;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o{scheme, host, port};
      std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(), ::tolower);
      std::transform(o.host.begin(), o.host.end(), o.host.begin(), ::tolower);
      result = o;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return result;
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

// One call, from submission to its answer. Fields below `worker state` are
// touched only by the session's thread; the rest are set before submission
// or guarded by `mutex`.
struct Transfer {
  Kind kind = Kind::data;
  HttpRequest request;
  BodySource* source = nullptr;
  std::int64_t length = 0;
  const HttpProgress* progress = nullptr;
  fs::path file;  // download target
  int fd = -1;

  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> wakeRequested{false};

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  HttpResponse response;
  std::exception_ptr error;

  // worker state
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string url;
  std::string method;
  bool hasBody = false;  // the current hop sends the request's body
  bool stripAuthorization = false;
  int redirects = 0;
  bool paused = false;
  bool sourceStarted = false;
  bool sourceFinished = false;
  bool sourceEndedEarly = false;
  bool writeFailed = false;
  std::exception_ptr callbackError;  // a caller's callback threw; the transfer ends with it
  bool underWay = false;             // curl has started on it (not waiting for a connection slot)
  std::int64_t pulled = 0;
  std::int64_t lastReported = -1;
  curl_off_t lastUp = 0;
  curl_off_t lastDown = 0;
  MonoTime started;
  MonoTime lastActivity;
  Seconds idleLimit{60.0};
  char errorText[CURL_ERROR_SIZE] = {};

  void touch() { lastActivity = std::chrono::steady_clock::now(); }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  t->touch();
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after a 1xx, or on a new hop)
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->touch();
  if (t->kind == Kind::download) {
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
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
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

int onProgress(void* user, curl_off_t downTotal, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->underWay || upNow != t->lastUp || downNow != t->lastDown) {
    t->underWay = true;
    t->lastUp = upNow;
    t->lastDown = downNow;
    t->touch();
  }
  if (!t->progress || !*t->progress) return 0;
  try {
    if (t->kind == Kind::upload) {
      if (upNow != t->lastReported) {
        t->lastReported = upNow;
        (*t->progress)(upNow, t->length);
      }
    } else if (t->kind == Kind::download) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!isRedirectStatus(status) && downNow != t->lastReported) {
        t->lastReported = downNow;
        (*t->progress)(downNow, downTotal > 0 ? downTotal : -1);
      }
    }
  } catch (...) {
    t->callbackError = std::current_exception();
    return 1;  // abort
  }
  return 0;
}

class CurlHttpSession final : public HttpSession {
 public:
  explicit CurlHttpSession(Configuration configuration) : config_(std::move(configuration)) {
    initialiseCurlOnce();
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("Could not set up the network session.");
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(std::max(1, config_.maxConnectionsPerHost)));
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    if (!config_.caPem.empty()) {
      caBlob_.data = config_.caPem.data();
      caBlob_.len = config_.caPem.size();
      caBlob_.flags = CURL_BLOB_NOCOPY;
    }
    worker_ = std::thread([this] { run(); });
  }

  ~CurlHttpSession() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    worker_.join();
    curl_multi_cleanup(multi_);
  }

  HttpResponse data(const HttpRequest& request, std::stop_token stop) override {
    auto t = std::make_shared<Transfer>();
    t->kind = Kind::data;
    t->request = request;
    return perform(t, stop);
  }

  HttpResponse upload(const HttpRequest& request, BodySource& body, std::int64_t length,
                      const HttpProgress& progress, std::stop_token stop) override {
    auto t = std::make_shared<Transfer>();
    t->kind = Kind::upload;
    t->request = request;
    t->request.body.clear();
    t->source = &body;
    t->length = std::max<std::int64_t>(0, length);
    t->progress = &progress;
    try {
      auto answer = perform(t, stop);
      finishSource(*t);
      return answer;
    } catch (...) {
      finishSource(*t);  // also when the call never reached the session's thread
      throw;
    }
  }

  HttpDownload download(const HttpRequest& request, const HttpProgress& progress,
                        std::stop_token stop) override {
    auto t = std::make_shared<Transfer>();
    t->kind = Kind::download;
    t->request = request;
    t->request.body.clear();
    t->progress = &progress;
    fs::path folder =
        config_.temporaryFolder.empty() ? fs::temp_directory_path() : config_.temporaryFolder;
    std::string pattern = (folder / "trov-download-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
      throw UrlError(UrlErrorCode::cannotCreateFile, "Could not make a file for the download.");
    t->fd = fd;
    t->file = pattern;
    DownloadedFile file(t->file);  // removed again if the call fails
    HttpResponse response;
    try {
      response = perform(t, stop);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return HttpDownload{std::move(response), std::move(file)};
  }

 private:
  HttpResponse perform(const std::shared_ptr<Transfer>& t, std::stop_token stop) {
    if (stop.stop_requested()) throw Cancelled();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) throw Cancelled();
      incoming_.push_back(t);
    }
    curl_multi_wakeup(multi_);
    {
      std::stop_callback onStop(stop, [this, t] {
        t->cancelRequested = true;
        curl_multi_wakeup(multi_);
      });
      std::unique_lock lock(t->mutex);
      t->finished.wait(lock, [&] { return t->done; });
    }
    if (t->error) {
      // A call stopped by its caller is cancelled, whatever the transport
      // said at the same moment.
      if (stop.stop_requested()) throw Cancelled();
      std::rethrow_exception(t->error);
    }
    return std::move(t->response);
  }

  void run() {
    std::vector<std::shared_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> arriving;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        arriving.swap(incoming_);
        stopping = stopping_;
      }
      for (auto& t : arriving) {
        if (stopping) {
          complete(*t, std::make_exception_ptr(Cancelled()));
          continue;
        }
        t->started = std::chrono::steady_clock::now();
        t->url = t->request.url;
        t->method = t->request.method.empty() ? "GET" : t->request.method;
        t->hasBody = t->kind == Kind::upload || !t->request.body.empty();
        t->idleLimit = t->request.timeout.value_or(config_.requestTimeout);
        if (startHop(*t)) active.push_back(t);
      }
      if (stopping) {
        for (auto& t : active) end(*t, std::make_exception_ptr(Cancelled()));
        return;
      }

      auto now = std::chrono::steady_clock::now();
      std::erase_if(active, [&](const std::shared_ptr<Transfer>& t) {
        if (t->cancelRequested) {
          end(*t, std::make_exception_ptr(Cancelled()));
          return true;
        }
        // Waiting for one of the host's connections is not idleness; the
        // resource time-out still bounds it.
        bool idle = t->underWay && now - t->lastActivity > t->idleLimit;
        if (idle || now - t->started > config_.resourceTimeout) {
          end(*t,
              std::make_exception_ptr(UrlError(UrlErrorCode::timedOut, "The request timed out.")));
          return true;
        }
        if (t->wakeRequested.exchange(false) && t->paused) {
          t->paused = false;
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        return false;
      });

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = std::find_if(active.begin(), active.end(),
                               [&](const auto& t) { return t.get() == raw; });
        if (it == active.end()) continue;
        if (!answered(**it, msg->data.result)) active.erase(it);
      }
      // Time-outs are checked on each turn; an idle session only waits for
      // work.
      curl_multi_poll(multi_, nullptr, 0, active.empty() ? 60'000 : 200, nullptr);
    }
  }

  // Sets up and adds the easy handle for the transfer's current address.
  // False when the transfer has already ended.
  bool startHop(Transfer& t) {
    try {
      Origin origin = checkedOrigin(t.url);
      if (t.kind == Kind::upload && !t.sourceStarted) {
        t.sourceStarted = true;
        // The source is finished before the transfer goes, so the raw
        // pointer never outlives it.
        Transfer* raw = &t;
        CURLM* multi = multi_;
        t.source->start([raw, multi] {
          raw->wakeRequested = true;
          curl_multi_wakeup(multi);
        });
      }
      setUp(t, origin);
    } catch (...) {
      end(t, std::current_exception());
      return false;
    }
    t.touch();
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
      end(t, std::make_exception_ptr(
                 UrlError(UrlErrorCode::unknown, "The request could not be started.")));
      return false;
    }
    return true;
  }

  void setUp(Transfer& t, const Origin& origin) {
    t.easy = curl_easy_init();
    if (!t.easy) throw UrlError(UrlErrorCode::unknown, "The request could not be started.");
    CURL* e = t.easy;
    t.errorText[0] = '\0';
    t.paused = false;
    t.underWay = false;
    t.lastReported = -1;
    t.lastUp = t.lastDown = 0;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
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
    auto idleMs = static_cast<long>(std::max(1.0, t.idleLimit.count() * 1000.0));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    bool streamed = t.kind == Kind::upload && t.hasBody;
    bool sendsBody = false;  // curl would name a form type for it unless told otherwise
    if (t.method == "GET" && !t.hasBody) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (t.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (streamed) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      if (t.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
      sendsBody = true;
    } else if (t.hasBody || t.method == "POST") {
      const std::string& body = t.hasBody ? t.request.body : empty_;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
      sendsBody = true;
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }

    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    auto add = [&](const std::string& line) {
      if (auto* l = curl_slist_append(t.headerList, line.c_str())) t.headerList = l;
    };
    auto allowed = [&](const std::string& name) {
      if (t.stripAuthorization && equalsIgnoringCase(name, "Authorization")) return false;
      // Header injection through a value: refuse line breaks outright.
      return name.find_first_of("\r\n:") == std::string::npos;
    };
    for (const auto& [name, value] : config_.additionalHeaders) {
      if (headerValue(t.request.headers, name) || !allowed(name)) continue;
      if (value.find_first_of("\r\n") != std::string::npos) continue;
      add(name + ": " + value);
    }
    for (const auto& [name, value] : t.request.headers) {
      if (!allowed(name) || value.find_first_of("\r\n") != std::string::npos) continue;
      if (!t.hasBody && (equalsIgnoringCase(name, "Content-Type"))) continue;
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("Expect:");
    if (sendsBody && !(t.hasBody && headerValue(t.request.headers, "Content-Type")))
      add("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  }

  // The current hop ended with `result`. True when the transfer goes on (a
  // redirect being followed).
  bool answered(Transfer& t, CURLcode result) {
    if (result != CURLE_OK) {
      if (t.callbackError) {
        end(t, t.callbackError);
      } else if (t.sourceEndedEarly) {
        end(t, std::make_exception_ptr(UrlError(UrlErrorCode::requestBodyStreamExhausted,
                                                "The upload's body ended too early.")));
      } else if (t.writeFailed) {
        end(t, std::make_exception_ptr(UrlError(UrlErrorCode::cannotWriteToFile,
                                                "The downloaded data could not be written.")));
      } else {
        long osErrno = 0;
        long verify = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        end(t, std::make_exception_ptr(transportError(result, osErrno, verify, t.errorText)));
      }
      return false;
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    t.response.url = t.url;
    char* location = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirectStatus(status) || !location) {
      end(t, nullptr);
      return false;
    }
    HttpRedirect redirect{static_cast<int>(status), t.url, location, t.response.headers};
    try {
      if (t.request.allowRedirect && !t.request.allowRedirect(redirect)) {
        end(t, nullptr);
        return false;
      }
      follow(t, redirect);
    } catch (...) {
      end(t, std::current_exception());
      return false;
    }
    return startHop(t);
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
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    t.url = redirect.to;
    t.response = HttpResponse{};
    if (t.kind == Kind::download) {
      if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0)
        throw UrlError(UrlErrorCode::cannotWriteToFile,
                       "The downloaded data could not be written.");
    }
  }

  // Runs once the worker is done with the transfer (or never had it).
  static void finishSource(Transfer& t) {
    if (!t.sourceFinished) {
      t.sourceFinished = true;
      t.source->finish();
    }
  }

  // Ends a transfer for good: frees its handles, lets its source go and
  // wakes its caller.
  void end(Transfer& t, std::exception_ptr error) {
    if (t.easy) {
      curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headerList) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
    if (t.source) finishSource(t);
    complete(t, std::move(error));
  }

  static void complete(Transfer& t, std::exception_ptr error) {
    std::lock_guard lock(t.mutex);
    t.error = std::move(error);
    t.done = true;
    t.finished.notify_all();
  }

  Configuration config_;
  curl_blob caBlob_{};
  const std::string empty_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::thread worker_;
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

// BoundStreamPair

struct BoundStreamPair::State {
  explicit State(std::size_t capacity)
      : capacity(std::max<std::size_t>(1, capacity)),
        buffer(BufferPool::shared().take(this->capacity)) {}
  std::mutex mutex;
  std::condition_variable_any changed;
  std::size_t capacity;
  // A ring of `capacity` bytes, never cleared: only written bytes are read.
  BufferPool::Buffer buffer;
  std::size_t head = 0;   // next byte to read
  std::size_t size = 0;   // bytes held
  bool closed = false;    // the writer is done
  bool finished = false;  // the reader is done
  std::function<void()> wake;

  std::size_t space() const { return capacity - size; }
};

BoundStreamPair::BoundStreamPair(std::size_t bufferSize)
    : state_(std::make_shared<State>(bufferSize)) {}

BoundStreamPair::~BoundStreamPair() = default;

bool BoundStreamPair::hasSpaceAvailable() const {
  std::lock_guard lock(state_->mutex);
  return !state_->finished && state_->space() > 0;
}

bool BoundStreamPair::waitForSpace(std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, stop, [&] { return state_->finished || state_->space() > 0; });
  return !state_->finished && state_->space() > 0 && !stop.stop_requested();
}

std::ptrdiff_t BoundStreamPair::write(std::span<const std::byte> bytes) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.finished) return -1;
  if (s.closed) return -1;
  std::size_t n = std::min(bytes.size(), s.space());
  std::size_t tail = (s.head + s.size) % s.capacity;
  std::size_t first = std::min(n, s.capacity - tail);
  std::memcpy(s.buffer.data() + tail, bytes.data(), first);
  std::memcpy(s.buffer.data(), bytes.data() + first, n - first);
  s.size += n;
  // Waking under the lock keeps finish() from returning while a wake is
  // still on its way to a session that may be gone.
  if (n > 0 && s.wake) s.wake();
  return static_cast<std::ptrdiff_t>(n);
}

void BoundStreamPair::close() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed) return;
  s.closed = true;
  if (s.wake) s.wake();
}

void BoundStreamPair::start(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  state_->wake = std::move(wake);
}

BodySource::Pull BoundStreamPair::pull(std::span<std::byte> into) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.size == 0) return {s.closed ? Pull::Kind::end : Pull::Kind::wait, 0};
  std::size_t n = std::min(into.size(), s.size);
  std::size_t first = std::min(n, s.capacity - s.head);
  std::memcpy(into.data(), s.buffer.data() + s.head, first);
  std::memcpy(into.data() + first, s.buffer.data(), n - first);
  s.head = (s.head + n) % s.capacity;
  s.size -= n;
  s.changed.notify_all();
  return {Pull::Kind::bytes, n};
}

void BoundStreamPair::finish() {
  std::lock_guard lock(state_->mutex);
  state_->finished = true;
  state_->wake = nullptr;
  state_->changed.notify_all();
}

}  // namespace trov
