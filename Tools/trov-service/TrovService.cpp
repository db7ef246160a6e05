/*
 * Runs an HTTP service on a loopback address, keeps a record of its requests and can misbehave on
 * demand by fault rules. handle() takes each request through recording, the choice of a fault,
 * applyFault() and route(), then reads what is left of the body and calls respond(). An Exchange
 * carries the answer and the fault's settings between these steps, so a fault can either answer at
 * once or only mark how the later answer is to be spoiled. mutex_ guards the request record and
 * the state that held requests wait on, and released_ wakes them. stop() must free those waiters
 * before it stops the server.
 */
#include "TrovService.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "Platform/HttpSession.hpp"
#include "Platform/Json.hpp"
#include "Platform/Problems.hpp"
#include "Platform/TimingMarks.hpp"
#include "ServiceExchange.hpp"

namespace fs = std::filesystem;

namespace trov::service {

namespace {

// Splits "a/b/c" after a prefix into its parts.
std::vector<std::string> partsAfter(const std::string& path, std::string_view prefix) {
  // The caller must have checked that the path starts with the prefix. "/chunks/abc/0" after
  // "/chunks/" gives "abc" and "0"; a path that is only the prefix gives one empty part.
  std::vector<std::string> parts;
  std::string rest = path.substr(prefix.size());
  std::size_t start = 0;
  for (;;) {
    auto slash = rest.find('/', start);
    parts.push_back(
        rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Used when a status fault brings no body of its own. 404 and 405 do not come here, as
// applyFault() answers those bare.
Json defaultFaultBody(int status) {
  switch (status) {
    case 400:
      return {{"error", "That part of the trov does not take this request."}};
    case 401:
      return {{"error", "This device is signed out."}, {"sign_out", true}};
    case 410:
      return {{"error", "The trov does not know this upload."}};
    case 408:
      return {{"error", "The request took too long."}};
    case 409:
      return {{"error", "This upload is gone."}};
    case 429:
      return {{"error", "Slow down."}};
    case 503:
      return {{"error", "The trov is busy."}};
    default:
      return {{"error", "The trov answered " + std::to_string(status) + " on purpose."}};
  }
}

}  // namespace

std::optional<std::string> TrovService::RecordedRequest::header(std::string_view name) const {
  return headerValue(headers, name);
}

TrovService::TrovService(Options options) : options_(std::move(options)) {
  // The options are checked before the store is made, so a refused setup does not get as far as
  // opening the data folder.
  if (!isLoopbackHost(options_.host))
    throw std::invalid_argument("The local trov service listens on loopback addresses only, not " +
                                options_.host + ".");
  // Either both are given or neither; one alone is refused rather than falling back to http.
  if (options_.tlsCertificate.has_value() != options_.tlsKey.has_value())
    throw std::invalid_argument("https needs both a certificate and its key.");
  ServiceStore::Options storeOptions;
  storeOptions.dataFolder = options_.dataFolder;
  storeOptions.chunkSize = options_.chunkSize;
  storeOptions.quota = options_.quota;
  // The callback holds this object's address, so the service must stay in place for as long as the
  // store lives.
  storeOptions.note = [this](const std::string& line) { say(line); };
  storeOptions.pollInterval = options_.pollInterval;
  storeOptions.clock = options_.clock;
  storeOptions.beforeLanding = options_.beforeLanding;
  store_ = std::make_unique<ServiceStore>(std::move(storeOptions));
  addRoutes();
}

TrovService::~TrovService() {
  // Ends held requests and takes the server down before the members its callbacks use are
  // destroyed.
  stop();
}

void TrovService::say(const std::string& line) const {
  if (options_.console) options_.console(line);
}

std::string TrovService::baseURL() const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + "/";
}

int TrovService::start() {
  // A client that goes away while we write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  server_ = std::make_unique<HttpServer>(
      HeadLimits{},
      [this](std::string_view method, std::string_view target) {
        return bodyLimit(method, target);
      },
      options_.timing,
      [this](const Request& req, BodyReader& body, Response& res) { handle(req, body, res); });
  // TLS is set up before listening, so no connection is accepted without it when a certificate was
  // given.
  if (options_.tlsCertificate) {
    if (!server_->useTls(*options_.tlsCertificate, *options_.tlsKey))
      throw std::runtime_error("The certificate or key could not be read.");
    tls_ = true;
  }
  port_ = server_->listen(options_.host, options_.port);
  return port_;
}

void TrovService::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a request about to wait cannot miss it between its check and its
    // sleep.
    stopping_ = true;
  }
  // Must come before the server is stopped: a handler in hold() without a time limit would
  // otherwise go on waiting. Calling stop() again is harmless, as the server pointer is empty by
  // then.
  released_.notify_all();
  if (server_) server_->stop();
  server_.reset();
}

std::vector<TrovService::RecordedRequest> TrovService::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can go through it while new requests arrive.
  return {requests_.begin(), requests_.end()};
}

void TrovService::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void TrovService::record(const Request& req) {
  // Built without the lock, which is taken only to store the finished entry. A bearer token is
  // replaced by its length: the value "Bearer abcde" has 12 characters, 7 of them the prefix, and
  // is kept as "Bearer <5 characters>".
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.remotePort = req.remotePort;
  for (const auto& [name, value] : req.headers) {
    // The token stays out of the record: tests only need to know it came.
    if (name == "Authorization" && value.starts_with("Bearer "))
      r.headers.emplace_back(name, "Bearer <" + std::to_string(value.size() - 7) + " characters>");
    else
      r.headers.emplace_back(name, value);
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(r));
  // Keeps the newest 5000. One entry is added at a time, so dropping one is enough.
  if (requests_.size() > 5000) requests_.pop_front();
}

// ---------------------------------------------------------------- plumbing

void TrovService::handle(const Request& req, BodyReader& body, Response& res) {
  record(req);
  if (timingMarksOn()) timingMark("service: " + req.method + " " + req.path);
  // A request with neither a length nor chunks has no body (rather than one
  // that runs until the connection ends).
  bool bodyFollows = req.has("Content-Length") || req.has("Transfer-Encoding");
  Exchange ex{req, res, bodyFollows ? &body : nullptr, faults_.take(req.method, req.path)};
  try {
    // Inside the try, so that an address refused by an exception still gets a JSON answer.
    requireTextAddress(req.path, ex.query);
    ex.bodyLimit = bodyLimit(req.method, req.target);
    // True means the fault has dealt with the request completely, so the drain and the answer
    // below must not run as well.
    if (ex.fault && applyFault(ex)) return;
    route(ex);
  } catch (const ServiceError& e) {
    // respond() sends a file in preference to a body, so a file chosen before the failure must go
    // or it would be sent in place of the error. The other handlers do the same.
    ex.file.reset();
    ex.json(e.status(), e.body());
  } catch (const nlohmann::json::exception&) {
    // This handler has to stand before the one for std::exception, which is the base of the JSON
    // library's exceptions and would turn a malformed request into a 500.
    ex.file.reset();
    ex.json(400, {{"error", "The request's JSON does not have the expected form."}});
  } catch (const std::exception& e) {
    ex.file.reset();
    // A full disk can surface as a general exception from deep in the store; it gets the trov's
    // own answer for that instead of a 500.
    if (isDiskFull(e)) {
      const ServiceError full = trovFull();
      ex.json(full.status(), full.body());
    } else {
      ex.json(500, {{"error", std::string("The trov failed: ") + e.what()}});
    }
  } catch (...) {
    ex.file.reset();
    ex.json(500, {{"error", "The trov failed."}});
  }
  // An answer given before the body was read still reads it, so the
  // connection stays usable for the next request.
  try {
    drain(ex);
  } catch (const ServiceError&) {
    // The server answers such a body's refusal itself.
  }
  respond(ex);
}

TrovService::BodyRead TrovService::readBody(
    Exchange& ex, std::int64_t limit, const std::function<bool(const char*, std::size_t)>& sink) {
  // The body can be read only once. Later calls report it as whole, even when the first read broke
  // off, which is why drain() can be called at any time.
  if (!ex.reader || ex.bodyRead) return BodyRead::whole;
  ex.bodyRead = true;
  std::int64_t taken = 0;
  bool over = false;
  bool ok = ex.reader->read([&](const char* data, std::size_t size) {
    // Passes on at most `limit` bytes. With a limit of 10 and two pieces of 6, the sink gets 6,
    // then 4, and the read ends as too long; a body of exactly 10 is whole.
    std::int64_t room = limit - taken;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(room, size));
    // A sink that refuses its data leaves `over` unset, so the result is a broken body, not one
    // that is too long.
    if (n > 0 && !sink(data, n)) return false;
    taken += static_cast<std::int64_t>(n);
    if (n < size) {
      over = true;
      return false;
    }
    return true;
  });
  if (ok && !over) return BodyRead::whole;
  return over ? BodyRead::tooLong : BodyRead::broken;
}

void TrovService::drain(Exchange& ex) {
  // A body over the limit is let pass here, with its rest unread; only a broken one is an error.
  if (readBody(ex, ex.bodyLimit, [](const char*, std::size_t) { return true; }) == BodyRead::broken)
    refuseBrokenBody(ex);
}

void TrovService::refuseBrokenBody(const Exchange& ex) {
  // The reader's own account of the problem goes first, since it carries a fitting status; the
  // general 400 is for when it has none.
  if (auto problem = ex.reader ? ex.reader->problem() : std::nullopt)
    throw ServiceError(problem->status, problem->message);
  throw ServiceError(400, "The request's body broke off, or its chunks are not well formed.");
}

Json TrovService::readJson(Exchange& ex) {
  std::string text;
  const auto read = readBody(ex, ex.bodyLimit, [&](const char* d, std::size_t n) {
    text.append(d, n);
    return true;
  });
  if (read == BodyRead::tooLong)
    throw ServiceError(413, "The request is too large: this address takes at most " +
                                std::to_string(ex.bodyLimit) + " bytes.");
  if (read == BodyRead::broken) refuseBrokenBody(ex);
  // A request without a body counts as an empty object, so callers need no separate case for it.
  if (text.empty()) return Json::object();
  // Only text that does not parse is caught here. A field of the wrong type throws later, where
  // the value is used, and handle() answers that.
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    throw ServiceError(400, "The request is not JSON.");
  }
}

// With zero or less it waits until stop(). releaseStalls() does not end this wait; that is what
// holdStalled() is for. The mutex is free while waiting.
void TrovService::hold(int milliseconds) {
  std::unique_lock lock(mutex_);
  if (milliseconds > 0)
    released_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return stopping_; });
  else
    released_.wait(lock, [&] { return stopping_; });
}

void TrovService::holdStalled(int milliseconds) {
  std::unique_lock lock(mutex_);
  // Remembering the count makes only a later release end this wait: one that begins at 3 is over
  // when releaseStalls() makes it 4. A plain flag would have to be reset, and a waiter slow to
  // wake could miss it.
  const auto released = stallReleases_;
  const auto over = [&] { return stopping_ || stallReleases_ != released; };
  if (milliseconds > 0)
    released_.wait_for(lock, std::chrono::milliseconds(milliseconds), over);
  else
    released_.wait(lock, over);
}

void TrovService::releaseStalls() {
  {
    std::lock_guard lock(mutex_);
    ++stallReleases_;
  }
  released_.notify_all();
}

// The server keeps its sockets to itself; find a client's by its port (or
// all of them) and shut it down, so the client sees the connection end with
// no (or half an) answer. The linger of zero makes the server's close a reset:
// a plain close after the shutdown can leave the client's send stuck on a
// zero window until the kernel gives up on the connection a minute later.
void TrovService::shutdownConnections(int remotePort) const {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Leaves the standard streams alone. It also skips the entries "." and "..", which atoi turns
    // into 0.
    if (fd <= 2) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peerSize = sizeof peer, localSize = sizeof local;
    // Fails for files and for the listening socket, which has no peer, so only connected sockets
    // go on.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
    auto portOf = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return 0;
    };
    // The local port must be the service's own. A client in the same process holds the other end,
    // with the two ports swapped, and is left alone. A negative remotePort matches every client.
    if (portOf(local) == port_ && (remotePort < 0 || portOf(peer) == remotePort)) {
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(dir);
}

void TrovService::dropConnection(const Request& req) const {
  shutdownConnections(req.remotePort);
}

// Returns true when the request is finished, by an answer or a dropped connection, and false when
// route() should still carry it out. The cases that return false mostly leave a mark in the
// exchange for respond() to act on.
bool TrovService::applyFault(Exchange& ex) {
  const FaultRule& f = *ex.fault;
  switch (f.action) {
    case FaultRule::Action::status: {
      // The body is read first so that the connection can serve another request after the made-up
      // answer.
      drain(ex);
      int status = f.status ? f.status : 503;
      if (!f.body && (status == 404 || status == 405)) {
        ex.bare(status);  // as a service without the route answers
      } else if (f.body && f.body->is_string()) {
        ex.status = status;
        ex.body = f.body->get<std::string>();
        ex.contentType = "text/plain";
      } else {
        ex.json(status, f.body ? *f.body : defaultFaultBody(status));
      }
      respond(ex);
      return true;
    }
    case FaultRule::Action::garbage:
      drain(ex);
      ex.status = f.status ? f.status : 200;
      ex.body = f.body && f.body->is_string() ? f.body->get<std::string>()
                                              : "<html><body>A gateway says hello.</body></html>";
      ex.contentType = "text/html";
      respond(ex);
      return true;
    case FaultRule::Action::redirect:
      drain(ex);
      ex.json(f.status ? f.status : 302, Json::object());
      ex.headers.emplace_back("Location", f.location);
      respond(ex);
      return true;
    case FaultRule::Action::drop:
      // Takes in about the first afterBytes of the body and then cuts the connection, so the
      // client fails partway through sending. Reaching the limit is the expected outcome, so the
      // result is ignored.
      readBody(ex, f.afterBytes, [](const char*, std::size_t) { return true; });
      dropConnection(ex.req);
      return true;
    case FaultRule::Action::stallRead:
      readBody(ex, f.afterBytes, [](const char*, std::size_t) { return true; });
      // Uses hold(), so with no delay given only stop() ends it.
      hold(f.delayMs);
      dropConnection(ex.req);
      return true;
    case FaultRule::Action::noAnswer:
      // The request still takes effect in the store; the client just does not learn of it.
      ex.withholdAnswer = true;
      return false;
    case FaultRule::Action::dropAnswer:
      ex.cutAnswerAfter = f.afterBytes;
      return false;
    case FaultRule::Action::stallAnswer:
      ex.stallAnswerAfter = f.afterBytes;
      return false;
    case FaultRule::Action::delay:
      // Held with no time: carried out once the faults are cleared, however
      // long after its client has gone.
      if (f.delayMs > 0)
        hold(f.delayMs);
      else
        holdStalled(0);
      return false;
    case FaultRule::Action::forgetUpload: {
      for (std::string_view prefix : {"/api/upload/", "/chunks/"}) {
        if (ex.req.path.starts_with(prefix)) {
          auto parts = partsAfter(ex.req.path, prefix);
          // For "/chunks/abc/0" this forgets the upload "abc", and the request then goes on to
          // meet its absence. "begin" is the name of an action in that place, not an id.
          if (!parts.empty() && parts[0] != "begin") store_->forgetUpload(parts[0]);
        }
      }
      return false;
    }
    case FaultRule::Action::chunkHost:
      ex.chunkHost = f.host.empty() ? "localhost:" + std::to_string(port_) : f.host;
      return false;
  }
  return false;
}

void TrovService::respond(Exchange& ex) {
  if (ex.withholdAnswer) {
    // Does nothing if the body was read already. Otherwise the client gets to finish sending
    // before the silence starts.
    readBody(ex, ex.bodyLimit, [](const char*, std::size_t) { return true; });
    hold(ex.fault ? ex.fault->delayMs : 0);
    dropConnection(ex.req);
    ex.res.none = true;
    return;
  }
  ex.res.status = ex.status;
  ex.res.headers = ex.headers;
  // -1 stands for no cut, since 0 is a real value: cut before the first byte.
  std::int64_t cut = ex.cutAnswerAfter.value_or(-1);
  // -1: no stall, or held once already.
  auto stall = std::make_shared<std::int64_t>(ex.stallAnswerAfter.value_or(-1));
  const int stallMs = ex.fault ? ex.fault->delayMs : 0;
  // The streams below run after this method returns, when the exchange is gone. They may keep the
  // request, which the server owns, but must not refer to `ex`.
  const Request* req = &ex.req;
  if (ex.file) {
    std::error_code ec;
    // The length is settled here and announced to the client, so a cut shows as an answer that
    // ends too early.
    auto size = fs::file_size(*ex.file, ec);
    auto in = std::make_shared<std::ifstream>(*ex.file, std::ios::binary);
    if (ec || !*in) {
      ex.res.status = 500;
      ex.res.contentType = "application/json";
      ex.res.body = R"({"error":"The trov could not read the file."})";
      return;
    }
    ex.res.contentType = "application/octet-stream";
    ex.res.stream = Response::Stream{
        static_cast<std::int64_t>(size), [this, in, cut, stall, stallMs, req, size](
                                             std::int64_t offset, const Response::Write& write) {
          // With a cut at 100 in a file of 1000 bytes, the first call sends 100 and the next, at
          // offset 100, drops the connection.
          if (cut >= 0 && offset >= cut) {
            dropConnection(*req);
            return false;
          }
          if (*stall >= 0 && offset >= *stall) {
            *stall = -1;
            holdStalled(stallMs);
          }
          std::int64_t want =
              std::min<std::int64_t>(static_cast<std::int64_t>(size) - offset, 256 * 1024);
          if (cut >= 0) want = std::min(want, cut - offset);
          // Ends the piece exactly at the stall point. For a stall at 300000 the pieces are 262144
          // and 37856 bytes, then comes the wait, and after it the rest follows in full pieces.
          if (*stall >= 0) want = std::min(want, *stall - offset);
          std::vector<char> buffer(static_cast<std::size_t>(want));
          in->seekg(static_cast<std::streamoff>(offset));
          in->read(buffer.data(), static_cast<std::streamsize>(want));
          // The file has become shorter than the announced length, so the stream ends as failed.
          if (in->gcount() <= 0) return false;
          return write(buffer.data(), static_cast<std::size_t>(in->gcount()));
        }};
    return;
  }
  ex.res.contentType = ex.contentType;
  if (cut < 0) {
    ex.res.body = std::move(ex.body);
    return;
  }
  // Moved into shared ownership because the exchange's body would be gone when the stream runs.
  auto body = std::make_shared<std::string>(std::move(ex.body));
  ex.res.stream =
      Response::Stream{static_cast<std::int64_t>(body->size()),
                       [this, body, cut, req](std::int64_t offset, const Response::Write& write) {
                         if (offset >= cut) {
                           dropConnection(*req);
                           return false;
                         }
                         // A body of 50 bytes with a cut at 20 sends 20 and is then dropped; with
                         // a cut at 80 all 50 go out.
                         const auto n = static_cast<std::size_t>(
                             std::min(static_cast<std::int64_t>(body->size()), cut) - offset);
                         return write(body->data() + offset, n);
                       }};
}

Device TrovService::requireDevice(const Exchange& ex) const {
  std::string header = ex.req.header("Authorization");
  // Seven characters are the prefix alone, with no token after it. This 401 only asks for a
  // sign-in, while the one for an unknown token also carries sign_out.
  if (!header.starts_with("Bearer ") || header.size() == 7)
    throw ServiceError(401, "Sign in to the trov first.");
  auto device = store_->deviceForToken(header.substr(7));
  if (!device)
    throw ServiceError(401, Json{{"error", "The trov no longer accepts this device."},
                                 {"code", "TROV-4100"},
                                 {"sign_out", true}});
  return *device;
}

}  // namespace trov::service
