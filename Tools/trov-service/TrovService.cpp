#include "TrovService.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "Platform/HttpSession.hpp"
#include "SyncedFile.hpp"

namespace trov::service {

namespace {

constexpr std::int64_t kJsonLimit = 32 * 1024 * 1024;

std::optional<std::int64_t> parseIndex(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits "a/b/c" after a prefix into its parts.
std::vector<std::string> partsAfter(const std::string& path, std::string_view prefix) {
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

Json defaultFaultBody(int status) {
  switch (status) {
    case 400:
      return {{"error", "That part of the trov does not take this request."}};
    case 401:
      return {{"error", "This device is signed out."}, {"sign_out", true}};
    case 404:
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

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> stringList(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_array())
    throw ServiceError(400, std::string("\"") + key + "\" must be a list of texts.");
  std::vector<std::string> list;
  for (const auto& v : body[key]) {
    if (!v.is_string())
      throw ServiceError(400, std::string("\"") + key + "\" must be a list of texts.");
    list.push_back(v.get<std::string>());
  }
  return list;
}

std::string stringField(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string())
    throw ServiceError(400, std::string("\"") + key + "\" is required and must be a text.");
  return body[key].get<std::string>();
}

std::int64_t intParam(const httplib::Request& req, const char* key, std::int64_t fallback) {
  if (!req.has_param(key)) return fallback;
  auto value = parseIndex(req.get_param_value(key));
  if (!value) throw ServiceError(400, std::string("\"") + key + "\" must be a whole number.");
  return *value;
}

}  // namespace

std::optional<std::string> TrovService::RecordedRequest::header(std::string_view name) const {
  return headerValue(headers, name);
}

// One request being answered.
struct TrovService::Exchange {
  Exchange(const httplib::Request& r, httplib::Response& s, const httplib::ContentReader* c,
           std::optional<FaultRule> f)
      : req(r), res(s), reader(c), fault(std::move(f)) {}

  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;
  std::optional<FaultRule> fault;
  bool bodyRead = false;
  std::optional<std::string> chunkHost;        // hand out chunk addresses here
  std::optional<std::int64_t> cutAnswerAfter;  // drop the connection part-way through the answer
  bool withholdAnswer = false;                 // read everything, never answer
  std::optional<fs::path> file;                // answer with this file's bytes
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  void json(int s, const Json& j) {
    status = s;
    body = j.dump();
    contentType = "application/json";
  }
};

TrovService::TrovService(Options options) : options_(std::move(options)) {
  if (!isLoopbackHost(options_.host))
    throw std::invalid_argument("The local trov service listens on loopback addresses only, not " +
                                options_.host + ".");
  if (options_.tlsCertificate.has_value() != options_.tlsKey.has_value())
    throw std::invalid_argument("https needs both a certificate and its key.");
  ServiceStore::Options storeOptions{options_.dataFolder, options_.chunkSize, options_.account,
                                     [this](const std::string& line) { say(line); }};
  store_ = std::make_unique<ServiceStore>(std::move(storeOptions));
}

TrovService::~TrovService() {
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
  if (options_.tlsCertificate) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.tlsCertificate->c_str(),
                                                    options_.tlsKey->c_str());
    if (!tls->is_valid()) throw std::runtime_error("The certificate or key could not be read.");
    server_ = std::move(tls);
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Stalled exchanges hold a thread each; keep plenty so the rest go on.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_max_count(10'000);
  server_->set_keep_alive_timeout(60);
  server_->set_read_timeout(300);
  server_->set_write_timeout(300);
  // An answer goes out as two writes (head, then body); with Nagle's rule
  // the second waits for the client's delayed acknowledgement, about 40 ms
  // on every exchange.
  server_->set_tcp_nodelay(true);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, nullptr);
  };
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { handle(req, res, &reader); };
  server_->Get(".*", plain);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Delete(".*", withBody);

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ < 0) throw std::runtime_error("Could not listen on " + options_.host + ".");
  } else {
    if (!server_->bind_to_port(options_.host.c_str(), options_.port))
      throw std::runtime_error("Could not listen on " + options_.host + ":" +
                               std::to_string(options_.port) + ".");
    port_ = options_.port;
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the accept loop runs; wait for it so
  // a stop right after start cannot be lost.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void TrovService::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  if (server_) server_->stop();
  // Connections kept alive for more requests would hold the stop until
  // their clients go; end them now.
  if (server_) shutdownConnections(-1);
  if (listener_.joinable()) listener_.join();
  server_.reset();
}

std::vector<TrovService::RecordedRequest> TrovService::requests() const {
  std::lock_guard lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

void TrovService::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void TrovService::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.remotePort = req.remote_port;
  for (const auto& [name, value] : req.headers) {
    // The token stays out of the record: tests only need to know it came.
    if (name == "Authorization" && value.starts_with("Bearer "))
      r.headers.emplace_back(name, "Bearer <" + std::to_string(value.size() - 7) + " characters>");
    else
      r.headers.emplace_back(name, value);
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(r));
  if (requests_.size() > 5000) requests_.pop_front();
}

// ---------------------------------------------------------------- plumbing

void TrovService::handle(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  record(req);
  Exchange ex{req, res, reader, faults_.take(req.method, req.path)};
  try {
    if (ex.fault && applyFault(ex)) return;
    route(ex);
  } catch (const ServiceError& e) {
    ex.file.reset();
    ex.json(e.status(), e.body());
  } catch (const nlohmann::json::exception&) {
    ex.file.reset();
    ex.json(400, {{"error", "The request's JSON does not have the expected form."}});
  } catch (const std::exception& e) {
    ex.file.reset();
    ex.json(500, {{"error", std::string("The trov failed: ") + e.what()}});
  }
  // An answer given before the body was read still reads it, so the
  // connection stays usable for the next request.
  drain(ex);
  respond(ex);
}

bool TrovService::readBody(Exchange& ex, std::int64_t limit,
                           const std::function<bool(const char*, std::size_t)>& sink) {
  if (!ex.reader || ex.bodyRead) return true;
  ex.bodyRead = true;
  std::int64_t taken = 0;
  bool over = false;
  bool ok = (*ex.reader)([&](const char* data, std::size_t size) {
    std::int64_t room = limit - taken;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(room, size));
    if (n > 0 && !sink(data, n)) return false;
    taken += static_cast<std::int64_t>(n);
    if (n < size) {
      over = true;
      return false;
    }
    return true;
  });
  return ok && !over;
}

void TrovService::drain(Exchange& ex) {
  readBody(ex, std::numeric_limits<std::int64_t>::max(),
           [](const char*, std::size_t) { return true; });
}

Json TrovService::readJson(Exchange& ex) {
  std::string text;
  if (!readBody(ex, kJsonLimit, [&](const char* d, std::size_t n) {
        text.append(d, n);
        return true;
      }))
    throw ServiceError(413, "The request is too large.");
  if (text.empty()) return Json::object();
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    throw ServiceError(400, "The request is not JSON.");
  }
}

void TrovService::hold(int milliseconds) {
  std::unique_lock lock(mutex_);
  if (milliseconds > 0)
    released_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return stopping_; });
  else
    released_.wait(lock, [&] { return stopping_; });
}

// httplib keeps its sockets to itself; find a client's by its port (or all
// of them) and shut it down, so the client sees the connection end with no
// (or half an) answer. The linger of zero makes httplib's close a reset:
// a plain close after the shutdown can leave the client's send stuck on a
// zero window until the kernel gives up on the connection a minute later.
void TrovService::shutdownConnections(int remotePort) const {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peerSize = sizeof peer, localSize = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
    auto portOf = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return 0;
    };
    if (portOf(local) == port_ && (remotePort < 0 || portOf(peer) == remotePort)) {
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(dir);
}

void TrovService::dropConnection(const httplib::Request& req) const {
  shutdownConnections(req.remote_port);
}

bool TrovService::applyFault(Exchange& ex) {
  const FaultRule& f = *ex.fault;
  switch (f.action) {
    case FaultRule::Action::status: {
      drain(ex);
      int status = f.status ? f.status : 503;
      if (f.body && f.body->is_string()) {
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
      readBody(ex, f.afterBytes, [](const char*, std::size_t) { return true; });
      dropConnection(ex.req);
      return true;
    case FaultRule::Action::stallRead:
      readBody(ex, f.afterBytes, [](const char*, std::size_t) { return true; });
      hold(f.delayMs);
      dropConnection(ex.req);
      return true;
    case FaultRule::Action::noAnswer:
      ex.withholdAnswer = true;
      return false;
    case FaultRule::Action::dropAnswer:
      ex.cutAnswerAfter = f.afterBytes;
      return false;
    case FaultRule::Action::delay:
      hold(f.delayMs);
      return false;
    case FaultRule::Action::forgetUpload: {
      for (std::string_view prefix : {"/api/upload/", "/chunks/"}) {
        if (ex.req.path.starts_with(prefix)) {
          auto parts = partsAfter(ex.req.path, prefix);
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
    drain(ex);
    hold(ex.fault ? ex.fault->delayMs : 0);
    dropConnection(ex.req);
    return;
  }
  ex.res.status = ex.status;
  for (const auto& [name, value] : ex.headers) ex.res.set_header(name, value);
  std::int64_t cut = ex.cutAnswerAfter.value_or(-1);
  const httplib::Request* req = &ex.req;
  if (ex.file) {
    std::error_code ec;
    auto size = fs::file_size(*ex.file, ec);
    auto in = std::make_shared<std::ifstream>(*ex.file, std::ios::binary);
    if (ec || !*in) {
      ex.res.status = 500;
      ex.res.set_content(R"({"error":"The trov could not read the file."})", "application/json");
      return;
    }
    ex.res.set_content_provider(
        size, "application/octet-stream",
        [this, in, cut, req](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (cut >= 0 && static_cast<std::int64_t>(offset) >= cut) {
            dropConnection(*req);
            return false;
          }
          std::size_t want = std::min<std::size_t>(length, 256 * 1024);
          if (cut >= 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(cut) - offset);
          std::vector<char> buffer(want);
          in->seekg(static_cast<std::streamoff>(offset));
          in->read(buffer.data(), static_cast<std::streamsize>(want));
          if (in->gcount() <= 0) return false;
          sink.write(buffer.data(), static_cast<std::size_t>(in->gcount()));
          return true;
        });
    return;
  }
  if (cut < 0) {
    ex.res.set_content(ex.body, ex.contentType);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(ex.body));
  ex.res.set_content_provider(
      body->size(), ex.contentType,
      [this, body, cut, req](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (static_cast<std::int64_t>(offset) >= cut) {
          dropConnection(*req);
          return false;
        }
        std::size_t n = std::min<std::size_t>(length, static_cast<std::size_t>(cut) - offset);
        sink.write(body->data() + offset, n);
        return true;
      });
}

Device TrovService::requireDevice(const Exchange& ex) const {
  std::string header = ex.req.get_header_value("Authorization");
  if (!header.starts_with("Bearer ") || header.size() == 7)
    throw ServiceError(401, "Sign in to the trov first.");
  auto device = store_->deviceForToken(header.substr(7));
  if (!device)
    throw ServiceError(401, Json{{"error", "The trov no longer accepts this device."},
                                 {"code", "TROV-4100"},
                                 {"sign_out", true}});
  return *device;
}

// ---------------------------------------------------------------- routes

void TrovService::route(Exchange& ex) {
  if (routeApi(ex) || routeControl(ex) || routeDevicePage(ex)) return;
  drain(ex);
  throw ServiceError(404, "No such route: " + ex.req.method + " " + ex.req.path);
}

bool TrovService::routeApi(Exchange& ex) {
  const std::string& m = ex.req.method;
  const std::string& p = ex.req.path;
  const httplib::Request& req = ex.req;
  ServiceStore& store = *store_;

  // Chunks sent to an address that begin handed out carry no token: the
  // upload id in the address is what lets them in.
  if (m == "PUT" && p.starts_with("/chunks/")) {
    auto parts = partsAfter(p, "/chunks/");
    if (parts.size() != 2) return false;
    putChunk(ex, parts[0], parts[1]);
    return true;
  }
  if (!p.starts_with("/api/")) return false;

  // Sign-in: the only calls without a token.
  if (m == "POST" && p == "/api/device/claim") {
    Json body = readJson(ex);
    ex.json(200, store.claim(stringField(body, "code"), stringField(body, "device_name")));
    return true;
  }
  if (m == "POST" && p == "/api/device/begin") {
    Json body = readJson(ex);
    ex.json(201, store.beginSignIn(stringField(body, "device_name"), baseURL()));
    return true;
  }
  if (m == "GET" && p.starts_with("/api/device/poll/")) {
    ex.json(200, store.poll(p.substr(std::string_view("/api/device/poll/").size())));
    return true;
  }

  Device device = requireDevice(ex);

  if (m == "GET" && p == "/api/whoami") {
    ex.json(200, store.whoami(device));
  } else if (m == "GET" && p == "/api/folders") {
    ex.json(200, store.folders(req.get_param_value("path")));
  } else if (m == "POST" && p == "/api/folders") {
    Json body = readJson(ex);
    int status = 200;
    Json answer = store.createFolder(stringField(body, "path"), status);
    ex.json(status, answer);
  } else if (m == "GET" && p == "/api/tags") {
    ex.json(200, store.tags());
  } else if (m == "POST" && p == "/api/files/tag") {
    Json body = readJson(ex);
    ex.json(200, store.tagFiles(stringList(body, "paths"), stringList(body, "tags"),
                                body.value("create", false)));
  } else if (m == "POST" && p == "/api/shares") {
    ex.json(201, store.createShare(readJson(ex), baseURL()));
  } else if (m == "GET" && p == "/api/jobs") {
    ex.json(200, store.jobs(req.get_param_value("q")));
  } else if (m == "POST" && p == "/api/jobs/apply") {
    Json body = readJson(ex);
    if (!body.contains("job_id") || !body["job_id"].is_number_integer())
      throw ServiceError(400, "\"job_id\" is required and must be a whole number.");
    ex.json(200, store.applyJob(stringList(body, "paths"), body["job_id"].get<std::int64_t>()));
  } else if (m == "GET" && p.starts_with("/api/item/")) {
    auto id = parseIndex(p.substr(10));
    if (!id) throw ServiceError(404, "No such item.");
    ex.json(200, store.item(*id));
  } else if (m == "GET" && p == "/api/item") {
    ex.json(200, store.itemAt(req.get_param_value("path")));
  } else if (m == "GET" && p == "/api/binned") {
    ex.json(200, store.binned(req.get_param_value("path")));
  } else if (m == "GET" && p == "/api/child") {
    ex.json(200, store.child(intParam(req, "parent", -1), req.get_param_value("name")));
  } else if (m == "GET" && p.starts_with("/api/items/")) {
    auto id = parseIndex(p.substr(11));
    if (!id) throw ServiceError(404, "No such folder.");
    ex.json(200, store.children(*id, intParam(req, "limit", 200), req.get_param_value("cursor"),
                                req.get_param_value("ahead") == "1"));
  } else if (m == "GET" && p == "/api/changes") {
    std::optional<std::string> since;
    if (req.has_param("since")) since = req.get_param_value("since");
    ex.json(200, store.changes(intParam(req, "under", 1), intParam(req, "limit", 500), since));
  } else if (m == "GET" && p.starts_with("/api/file/")) {
    auto id = parseIndex(p.substr(10));
    if (!id) throw ServiceError(404, "No such item.");
    ex.file = store.fileForDownload(*id);
  } else if (m == "POST" && p == "/api/files/rename") {
    Json body = readJson(ex);
    ex.json(200, store.rename(stringField(body, "path"), stringField(body, "new_name")));
  } else if (m == "POST" && p == "/api/files/move") {
    Json body = readJson(ex);
    ex.json(200, store.move(stringField(body, "path"), stringField(body, "to_folder")));
  } else if (m == "DELETE" && p == "/api/files") {
    drain(ex);
    ex.json(200, store.bin(req.get_param_value("path"), device.deviceName));
  } else if (m == "POST" && p == "/api/upload/begin") {
    Json body = readJson(ex);
    ServiceStore::BeginRequest begin;
    try {
      begin.path = body.at("path").get<std::string>();
      begin.size = body.at("size").get<std::int64_t>();
      begin.sha256 = body.at("sha256").get<std::string>();
      begin.mtime = body.at("mtime").get<double>();
      if (body.contains("replace")) begin.replace = body.at("replace").get<bool>();
      if (body.contains("ingest_id")) begin.ingestId = body.at("ingest_id").get<std::int64_t>();
      if (body.contains("source")) begin.source = body.at("source").get<std::string>();
    } catch (const nlohmann::json::exception&) {
      throw ServiceError(400, "A begin needs path, size, sha256 and mtime of the right types.");
    }
    std::optional<std::string> chunkBase;
    if (ex.chunkHost)
      chunkBase = std::string(tls_ ? "https" : "http") + "://" + *ex.chunkHost + "/chunks/";
    int status = 200;
    Json answer = store.beginUpload(begin, chunkBase, status);
    ex.json(status, answer);
  } else if (p.starts_with("/api/upload/")) {
    auto parts = partsAfter(p, "/api/upload/");
    if (m == "PUT" && parts.size() == 2) {
      putChunk(ex, parts[0], parts[1]);
    } else if (m == "POST" && parts.size() == 2 && parts[1] == "finish") {
      drain(ex);
      ex.json(200, store.finishUpload(parts[0]));
    } else if (m == "GET" && parts.size() == 1) {
      ex.json(200, store.uploadStatus(parts[0]));
    } else if (m == "DELETE" && parts.size() == 1) {
      drain(ex);
      store.cancelUpload(parts[0]);
      ex.json(200, Json::object());
    } else {
      return false;
    }
  } else if (m == "POST" && p == "/api/ingest") {
    ex.json(201, store.ingestBegin(readJson(ex)));
  } else if (m == "POST" && p.starts_with("/api/ingest/")) {
    auto parts = partsAfter(p, "/api/ingest/");
    auto id = parts.size() == 2 && parts[1] == "finish" ? parseIndex(parts[0]) : std::nullopt;
    if (!id) return false;
    store.ingestFinish(*id, readJson(ex));
    ex.json(200, Json::object());
  } else if (m == "POST" && p == "/api/diagnostics") {
    store.saveDiagnostics(readJson(ex));
    ex.json(201, Json::object());
  } else {
    return false;
  }
  return true;
}

void TrovService::putChunk(Exchange& ex, const std::string& uploadId,
                           const std::string& indexText) {
  if (ex.req.path.starts_with("/api/")) requireDevice(ex);
  auto index = parseIndex(indexText);
  if (!index) {
    drain(ex);
    throw ServiceError(400, "That is not a chunk number: " + indexText);
  }
  ServiceStore::ChunkSlot slot;
  try {
    slot = store_->chunkSlot(uploadId, *index);
  } catch (const ServiceError&) {
    drain(ex);
    throw;
  }
  std::int64_t announced = -1;
  if (ex.req.has_header("Content-Length"))
    announced = parseIndex(ex.req.get_header_value("Content-Length")).value_or(-1);
  if (announced != slot.length) {
    drain(ex);
    throw ServiceError(400, "Chunk " + indexText + " is " + std::to_string(slot.length) +
                                " bytes, not " + std::to_string(announced) + ".");
  }
  std::int64_t got = 0;
  bool whole;
  {
    SyncedFile out(slot.temporary);
    whole = readBody(ex, slot.length, [&](const char* data, std::size_t n) {
      got += static_cast<std::int64_t>(n);
      return out.write(data, n);
    });
    whole = out.finish() && whole && got == slot.length;
  }
  if (!whole) {
    std::error_code ignored;
    fs::remove(slot.temporary, ignored);
    // An upload forgotten meanwhile took the chunk's folder with it.
    if (!store_->upload(uploadId)) throw ServiceError(404, "This upload is no longer open.");
    throw ServiceError(400, "Chunk " + indexText + " did not arrive whole.");
  }
  store_->commitChunk(uploadId, *index, slot);
  ex.json(200, Json::object());
}

bool TrovService::routeControl(Exchange& ex) {
  const std::string& m = ex.req.method;
  const std::string& p = ex.req.path;
  if (!p.starts_with("/control/")) return false;
  if (!isLoopbackHost(ex.req.remote_addr))
    throw ServiceError(403, "Control is for this computer only.");
  if (p == "/control/faults") {
    if (m == "GET") {
      Json list = Json::array();
      for (const auto& rule : faults_.rules()) list.push_back(rule.toJson());
      ex.json(200, {{"faults", list}});
    } else if (m == "POST") {
      try {
        faults_.addJson(readJson(ex));
      } catch (const std::invalid_argument& e) {
        throw ServiceError(400, e.what());
      }
      ex.json(201, Json::object());
    } else if (m == "DELETE") {
      drain(ex);
      faults_.clear();
      ex.json(200, Json::object());
    } else {
      return false;
    }
  } else if (p == "/control/requests" && m == "GET") {
    Json list = Json::array();
    for (const auto& r : requests()) {
      Json headers = Json::object();
      for (const auto& [name, value] : r.headers) headers[name] = value;
      list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}});
    }
    ex.json(200, {{"requests", list}});
  } else if (p == "/control/code" && m == "POST") {
    drain(ex);
    std::string code = store_->issueCode();
    say("sign-in code: " + code);
    ex.json(200, {{"code", code}});
  } else if (p == "/control/revoke" && m == "POST") {
    drain(ex);
    store_->revokeAll();
    ex.json(200, Json::object());
  } else if (p == "/control/echo") {
    std::int64_t size = 0;
    readBody(ex, std::numeric_limits<std::int64_t>::max(), [&](const char*, std::size_t n) {
      size += static_cast<std::int64_t>(n);
      return true;
    });
    Json headers = Json::object();
    for (const auto& [name, value] : ex.req.headers) headers[name] = value;
    ex.json(200,
            {{"method", m}, {"target", ex.req.target}, {"headers", headers}, {"body_bytes", size}});
  } else {
    return false;
  }
  return true;
}

// The page a browser sign-in sends the person to.
bool TrovService::routeDevicePage(Exchange& ex) {
  const std::string& m = ex.req.method;
  const std::string& p = ex.req.path;
  if (!p.starts_with("/device/")) return false;
  auto parts = partsAfter(p, "/device/");
  const std::string& nonce = parts[0];
  ex.contentType = "text/html";
  if (m == "GET" && parts.size() == 1) {
    auto device = store_->signInDevice(nonce);
    if (!device) {
      ex.status = 404;
      ex.body = "<html><body><p>This sign-in is not open.</p></body></html>";
      return true;
    }
    ex.status = 200;
    ex.body = "<html><body><p>Sign in \"" + htmlEscape(*device) + "\" as " +
              htmlEscape(store_->account().email) + "?</p>" +
              "<form method=\"post\" action=\"/device/" + htmlEscape(nonce) +
              "/approve\"><button>Approve</button></form>" +
              "<form method=\"post\" action=\"/device/" + htmlEscape(nonce) +
              "/refuse\"><button>Refuse</button></form></body></html>";
    return true;
  }
  if (m == "POST" && parts.size() == 2 && (parts[1] == "approve" || parts[1] == "refuse")) {
    drain(ex);
    bool approve = parts[1] == "approve";
    if (!store_->decideSignIn(nonce, approve)) {
      ex.status = 404;
      ex.body = "<html><body><p>This sign-in is not open.</p></body></html>";
      return true;
    }
    say(std::string("browser sign-in ") + (approve ? "approved" : "refused"));
    ex.status = 200;
    ex.body = approve ? "<html><body><p>Approved. Go back to Trov.</p></body></html>"
                      : "<html><body><p>Refused.</p></body></html>";
    return true;
  }
  return false;
}

}  // namespace trov::service
