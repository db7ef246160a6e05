#pragma once

// URL loading: data requests, streamed uploads and downloads to a temporary
// file over HTTP/1.1, in the shape the service client expects of the
// platform. Every call is performed on its caller's thread, which it blocks
// until the answer is in, and takes a stop token: a stopped call ends within
// a moment and throws Cancelled, never a UrlError. Any status, 4xx and 5xx
// included, is an answer; only a failure to get one throws UrlError.
//
// Safety rules that no caller can switch off:
//  - certificates are always checked (tests give their own trust anchors in
//    the configuration);
//  - plain http is refused except to loopback addresses;
//  - a redirect to another origin never carries the Authorization header;
//  - no "Expect: 100-continue".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"

namespace trov {

// The URL-loading error codes the system keys on.
namespace UrlErrorCode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;  // never thrown: a stopped call throws Cancelled
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int httpTooManyRedirects = -1007;
inline constexpr int notConnectedToInternet = -1009;
inline constexpr int badServerResponse = -1011;
inline constexpr int requestBodyStreamExhausted = -1021;
inline constexpr int secureConnectionRequired = -1022;  // plain http to a non-loopback host
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int serverCertificateHasBadDate = -1201;
inline constexpr int serverCertificateUntrusted = -1202;
inline constexpr int cannotCreateFile = -3000;
inline constexpr int cannotWriteToFile = -3003;
}  // namespace UrlErrorCode

// No answer came. what() is a sentence for the person; code() one of
// UrlErrorCode.
class UrlError : public std::runtime_error {
 public:
  UrlError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Every field of the records below has a default, so designated
// initialisers may name only what they set.

// Header fields in the order given. Names compare without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name`, if any.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name);

// One hop of a redirect, as offered to the caller's decision.
struct HttpRedirect {
  int status = 0;         // 301, 302, 303, 307 or 308
  std::string from{};     // the address that answered with the redirect
  std::string to{};       // the absolute address it points at
  HttpHeaders headers{};  // the redirect answer's header fields
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // absolute http or https address
  HttpHeaders headers{};
  // The body of a data request (ignored by upload() and download()). A POST
  // without a body goes out with no body; callers that want
  // "Content-Length: 0" written say so in `headers`.
  std::string body{};
  // Idle time-out: the call fails with timedOut when no byte has moved
  // either way for this long (time spent waiting for one of the host's
  // connections does not count). The configuration's when absent.
  std::optional<Seconds> timeout{};
  // Asked on the caller's thread for each redirect; true follows it, false
  // ends the call with the 3xx answer itself. Absent: every redirect is
  // followed (up to the configuration's limit). Must be quick.
  std::function<bool(const HttpRedirect&)> allowRedirect{};
  // download() only: called once on the caller's thread, just before the
  // first byte of a 2xx answer's body is written, with the file it goes
  // into (the one the call hands back). From then on the call's progress
  // counts bytes already written there, so a reader may follow them. Must
  // be quick; a throw ends the call as allowRedirect's does.
  std::function<void(const std::filesystem::path&)> bodyFile{};
  // Asked on the caller's thread at every turn of the call's loop, at least
  // once a second while the call runs, with the bytes of the answer's body
  // received so far on the current hop (kept in memory by data(), written
  // to the file by download()). A throw ends the call with that exception,
  // as allowRedirect's does; so a caller bounds how long a call may take,
  // how slowly its answer may come and how large it may grow. Must be quick.
  std::function<void(std::int64_t received)> watch{};
  // download() only: the folder the answer's file is made in; the session's
  // temporary folder when empty.
  std::filesystem::path downloadFolder{};
  // False when the caller reads only the answer's status and body: its
  // header fields (and those of any redirect offered to allowRedirect) are
  // then not kept.
  bool keepHeaders = true;
};

struct HttpResponse {
  int status = 0;
  std::string url{};  // the address that gave this answer (after redirects)
  HttpHeaders headers{};
  std::string body{};  // empty for download()

  std::optional<std::string> header(std::string_view name) const {
    return headerValue(headers, name);
  }
};

// Bytes so far and the total expected (-1 when unknown). Called on the
// caller's thread, while the call's connection waits, so it must be quick. A
// callback that throws (here, in allowRedirect or in BodySource::pull) ends
// its call with that exception.
using HttpProgress = std::function<void(std::int64_t done, std::int64_t expected)>;

// The body of a streamed upload. The session pulls on the caller's thread
// and never waits inside pull(): a source with nothing ready answers `wait`
// and calls the wake function it was given in start() once it has more (or
// has ended or failed). A source that is always ready (a file read in
// place) never answers `wait`.
class BodySource {
 public:
  struct Pull {
    enum class Kind { bytes, wait, end };
    Kind kind = Kind::end;
    std::size_t count = 0;  // bytes copied, for Kind::bytes
  };

  virtual ~BodySource() = default;
  // Called once, before the first pull. `wake` may be called from any thread
  // until finish() has returned.
  virtual void start(std::function<void()> wake) = 0;
  // Copies at most into.size() bytes.
  virtual Pull pull(std::span<std::byte> into) = 0;
  // The whole body, when it is in memory already and stays there until
  // finish(): the session then sends it from there with the request's
  // header lines (a small one in the same packet) and pulls nothing. Asked
  // at most once, after start(); a source that answers counts its bytes as
  // handed on. Nothing by default.
  virtual std::optional<std::span<const std::byte>> whole() { return std::nullopt; }
  // The transfer is over (answered, failed or cancelled); the source must
  // stop calling wake and may free what it holds. Called exactly once per
  // upload() call, also when the call ended before start().
  virtual void finish() = 0;
};

// A file that a download left in the session's temporary folder. It is
// removed when this goes away, unless the caller has moved it elsewhere.
class DownloadedFile {
 public:
  DownloadedFile() = default;
  explicit DownloadedFile(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadedFile(DownloadedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadedFile& operator=(DownloadedFile&& other) noexcept;
  DownloadedFile(const DownloadedFile&) = delete;
  DownloadedFile& operator=(const DownloadedFile&) = delete;
  ~DownloadedFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HttpDownload {
  HttpResponse response{};  // status and headers; the body is in `file`
  DownloadedFile file{};    // the answer's body, whatever the status
};

class HttpSession {
 public:
  struct Configuration {
    // Added to every request unless the request sets the same field.
    HttpHeaders additionalHeaders{};
    // Idle time-out of a request that names none.
    Seconds requestTimeout{60.0};
    // The longest a whole call may take, redirects included.
    Seconds resourceTimeout{604'800.0};
    int maxConnectionsPerHost = 6;
    int maxRedirects = 16;
    // Trust anchors. When either is given only they are trusted; otherwise
    // the system's certificate store.
    std::optional<std::filesystem::path> caFile{};  // PEM file
    std::string caPem{};                            // PEM text
    // Where downloads land; the system's temporary folder when empty.
    std::filesystem::path temporaryFolder{};
  };

  virtual ~HttpSession() = default;

  // A request whose body (if any) is held in memory; the answer's body is
  // read whole into the response.
  virtual HttpResponse data(const HttpRequest& request, std::stop_token stop) = 0;

  // Sends exactly `length` bytes pulled from `body` (Content-Length is
  // `length`). A source that ends early fails the call with
  // requestBodyStreamExhausted. `progress` reports the bytes handed to the
  // connection. A 307/308 redirect cannot be followed with a streamed body
  // and fails with requestBodyStreamExhausted, as the stream cannot be read
  // twice.
  virtual HttpResponse upload(const HttpRequest& request, BodySource& body, std::int64_t length,
                              const HttpProgress& progress, std::stop_token stop) = 0;

  // Writes the answer's body into a new file in the temporary folder.
  // `progress` reports bytes received of the announced length.
  virtual HttpDownload download(const HttpRequest& request, const HttpProgress& progress,
                                std::stop_token stop) = 0;

  // Calls now waiting for one of their host's connections (tests wait on
  // it).
  virtual std::size_t callsWaitingForConnection() const { return 0; }
};

// The libcurl session: each host's kept-alive connections (at most
// maxConnectionsPerHost, each used by one call at a time) and shared TLS
// sessions. Destroying it stops the calls still running
// (they throw Cancelled) and waits until they have returned.
std::unique_ptr<HttpSession> makeHttpSession(HttpSession::Configuration configuration);

// True for 127.0.0.0/8, ::1 and "localhost": the only hosts plain http may
// reach.
bool isLoopbackHost(std::string_view host);

}  // namespace trov
