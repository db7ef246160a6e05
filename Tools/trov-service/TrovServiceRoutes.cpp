// The service's routes: which method and path does what, for whom.

#include <optional>
#include <set>
#include <system_error>

#include "HeadRules.hpp"
#include "Platform/Files.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Text.hpp"
#include "Platform/TimingMarks.hpp"
#include "Platform/UrlComponents.hpp"
#include "ServiceExchange.hpp"
#include "SyncedFile.hpp"

namespace fs = std::filesystem;

namespace trov::service {

namespace {

// Drops one leading slash, then cuts at each remaining one and keeps empty pieces: "/api/item/"
// becomes "api", "item" and "". The result holds at least one segment, even for an empty path,
// which is what lets findRoute look at the last one. Route patterns go through here too, so
// patterns and requests are cut by the same rule.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Works for element text and for attribute values in double quotes. A single quote passes through
// unchanged, so markup built from the result must not put it in a single-quoted attribute.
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

// A missing key, a value that is not a list and an element that is not a text end in the same 400.
// An empty list passes, so a caller that needs at least one entry has to check for itself.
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

// The object and key checks come first because indexing a const Json by a key it lacks is
// undefined. An empty text passes.
std::string stringField(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string())
    throw ServiceError(400, std::string("\"") + key + "\" is required and must be a text.");
  return body[key].get<std::string>();
}

}  // namespace

// Splits at "&" and "=" first and decodes afterwards, so an escaped "&" or "=" stays inside its
// name or value. For "/x?a=1%262&b&a=3" the result is a = "1&2" and b = "": a name without "="
// gets an empty value, and the second "a" is dropped.
std::map<std::string, std::string> parseQuery(std::string_view target) {
  std::map<std::string, std::string> query;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = percentDecoded(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    // emplace leaves an existing entry alone, so the first of several equal names wins.
    query.emplace(std::move(name), std::move(value));
  }
  return query;
}

// Throws a 400 for the first part that is not UTF-8. The offending bytes go into the message
// escaped, so the error text stays valid itself. A name is checked before its value because the
// message about the value quotes the name as it is.
void requireTextAddress(const std::string& path, const std::map<std::string, std::string>& query) {
  if (!isValidUtf8(path))
    throw ServiceError(400, "The address is not UTF-8 text: " + escapedBytes(path) + ".");
  for (const auto& [name, value] : query) {
    if (!isValidUtf8(name))
      throw ServiceError(
          400, "A name in the address's query is not UTF-8 text: " + escapedBytes(name) + ".");
    if (!isValidUtf8(value))
      throw ServiceError(400, "The value of \"" + name + "\" in the address is not UTF-8 text: " +
                                  escapedBytes(value) + ".");
  }
}

// Walks the routes in the order they were added and returns the first that fits; a literal segment
// has no precedence over "{}", so the order of registration matters wherever two patterns of one
// method overlap. `args` is written only on a match. `allowed` may already hold other methods when
// a match is found, so it means something only when the result is null. The pointer leads into
// routes_ and would dangle if a route were added later.
const TrovService::Route* TrovService::findRoute(const std::string& method,
                                                 const std::vector<std::string>& parts,
                                                 std::vector<std::string>& args,
                                                 std::set<std::string>* allowed) const {
  for (const Route& r : routes_) {
    if (r.pattern.size() != parts.size()) continue;
    std::vector<std::string> taken;
    bool matches = true;
    for (std::size_t i = 0; i < parts.size() && matches; ++i) {
      if (r.pattern[i] == "{}")
        taken.push_back(parts[i]);
      else
        matches = r.pattern[i] == parts[i];
    }
    // An empty last segment matches nothing. Without this, "/api/item/" would fit "/api/item/{}"
    // with an empty id.
    if (!matches || (!r.pattern.empty() && parts.back().empty())) continue;
    if (r.method != method) {
      // The path fits and only the method differs, which is what makes route() answer 405 instead
      // of 404.
      if (allowed) allowed->insert(r.method);
      continue;
    }
    args = std::move(taken);
    return &r;
  }
  return nullptr;
}

std::int64_t TrovService::bodyLimit(std::string_view method, std::string_view target) const {
  // The HTTP library reads no body of these: it would take one for the
  // next request.
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return 0;
  // The query is cut off before decoding, so an escaped "?" stays part of the path. Decoding comes
  // before the split, so an escaped slash divides segments here.
  std::vector<std::string> args;
  const Route* r =
      findRoute(std::string(method), segments(percentDecoded(target.substr(0, target.find('?')))),
                args, nullptr);
  // An address without a route still has a finite limit, although no handler will want its body.
  if (!r) return kJsonLimit;
  switch (r->body) {
    case Route::Body::json:
      return kJsonLimit;
    // Both chunk routes have the upload id as their first "{}", hence args[0]; a new chunk route
    // must keep that order. An open upload can have a chunk size other than the configured one, so
    // the larger counts: with 8 MiB configured and an upload of 16 MiB chunks, 16 MiB may come. An
    // unknown upload falls back to the configured size.
    case Route::Body::chunk: {
      auto upload = store_->upload(args[0]);
      return std::max(options_.chunkSize, upload ? upload->chunkSize : 0);
    }
    case Route::Body::any:
      break;
  }
  return std::numeric_limits<std::int64_t>::max();
}

// Finds the route, checks access and only then runs the handler, so a handler can rely on enter()
// having passed. Reading the body is left to the handler; only the answers for an address without
// a fitting route drain it here.
void TrovService::route(Exchange& ex) {
  const auto parts = segments(ex.req.path);
  // HEAD has no routes of its own and runs the GET handler. The request itself keeps its method,
  // so later steps can still tell the two apart.
  const std::string method = ex.req.method == "HEAD" ? "GET" : ex.req.method;
  std::set<std::string> allowed;
  std::vector<std::string> args;
  if (const Route* r = findRoute(method, parts, args, &allowed)) {
    enter(ex, r->access);
    r->handle(ex, args);
    return;
  }
  drain(ex);
  // Bare, unlike every refusal of a route: a client reads a 404 or 405 with
  // the service's error as the route's answer ("no such child"), and a bare
  // one as a service without the route.
  if (allowed.empty()) return ex.bare(404);
  // The set is sorted and free of duplicates, so PUT on "/api/upload/abc" yields "DELETE, GET",
  // whatever the order of registration.
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  ex.headers.emplace_back("Allow", allow);
  ex.bare(405);
}

void TrovService::enter(Exchange& ex, Access access) {
  if (access == Access::open) return;
  if (access == Access::control) {
    // Judged by the address the connection comes from; no token is asked for.
    if (!isLoopbackHost(ex.req.remoteAddress))
      throw ServiceError(403, "Control is for this computer only.");
    return;
  }
  // Set before the level checks and left in place for the handler: whoami and the delete route
  // dereference it without a check of their own.
  ex.device = requireDevice(ex);
  if (access == Access::download && ex.level() < level::download)
    throw ServiceError(403, "Opening and sharing files in this trov needs Download access.");
  if (access == Access::change && ex.level() < level::change)
    throw ServiceError(403, "Changing files in this trov needs Change access.");
}

// Fills routes_, which findRoute searches from the front. The handlers run long after this
// returns, so they may hold on to the service and its store but to no plain local of this
// function.
void TrovService::addRoutes() {
  using Args = const std::vector<std::string>&;
  auto add = [&](const char* method, const char* path, Access access,
                 std::function<void(Exchange&, Args)> handle,
                 Route::Body body = Route::Body::json) {
    // The pattern is split once here, so a request only needs comparing segment by segment. A
    // route that does not name a body kind gets the JSON limit.
    routes_.push_back({method, segments(path), access, std::move(handle), body});
  };
  // store_ must be set before this runs. The handlers refer to the store object itself, and store_
  // is declared before routes_, so it is destroyed after them.
  ServiceStore& store = *store_;

  // Sign-in: the only calls without a token.
  add("POST", "/api/device/claim", Access::open, [&](Exchange& ex, Args) {
    Json body = readJson(ex);
    ex.json(200, store.claim(stringField(body, "code"), stringField(body, "device_name")));
  });
  add("POST", "/api/device/begin", Access::open, [&](Exchange& ex, Args) {
    Json body = readJson(ex);
    ex.json(201, store.beginSignIn(stringField(body, "device_name"), baseURL()));
  });
  add("GET", "/api/device/poll/{}", Access::open,
      [&](Exchange& ex, Args a) { ex.json(200, store.poll(a[0])); });

  // The account and the tree.
  add("GET", "/api/whoami", Access::device,
      [&](Exchange& ex, Args) { ex.json(200, store.whoami(*ex.device)); });
  add("GET", "/api/folders", Access::device,
      [&](Exchange& ex, Args) { ex.json(200, store.folders(ex.param("path"))); });
  add("POST", "/api/folders", Access::change, [&](Exchange& ex, Args) {
    Json body = readJson(ex);
    // The store picks the status along with the answer; 200 is only the starting value.
    int status = 200;
    Json answer = store.createFolder(stringField(body, "path"), status, ex.level());
    ex.json(status, answer);
  });
  add("GET", "/api/item/{}", Access::device, [&](Exchange& ex, Args a) {
    auto id = parseIndex(a[0]);
    // An id that does not parse is answered like an item that does not exist, with 404 and not
    // 400.
    if (!id) throw ServiceError(404, "No such item.");
    ex.json(200, store.item(*id));
  });
  add("GET", "/api/item", Access::device,
      [&](Exchange& ex, Args) { ex.json(200, store.itemAt(ex.param("path"))); });
  add("GET", "/api/binned", Access::device,
      [&](Exchange& ex, Args) { ex.json(200, store.binned(ex.param("path"))); });
  add("GET", "/api/child", Access::device, [&](Exchange& ex, Args) {
    ex.json(200, store.child(ex.intParam("parent", -1), ex.param("name")));
  });
  add("GET", "/api/items/{}", Access::device, [&](Exchange& ex, Args a) {
    auto id = parseIndex(a[0]);
    if (!id) throw ServiceError(404, "No such folder.");
    // Only the exact text "1" turns "ahead" on; "true" or an absent parameter leaves it off.
    ex.json(200, store.children(*id, ex.intParam("limit", 200), ex.param("cursor"),
                                ex.param("ahead") == "1"));
  });
  add("GET", "/api/changes", Access::device, [&](Exchange& ex, Args) {
    // An absent "since" and an empty one are different things to the store, so the parameter is
    // passed on only when the request has it.
    std::optional<std::string> since;
    if (ex.has("since")) since = ex.param("since");
    ex.json(200, store.changes(ex.intParam("under", 0), ex.intParam("limit", 500), since));
  });
  add("GET", "/api/file/{}", Access::download, [&](Exchange& ex, Args a) {
    auto id = parseIndex(a[0]);
    if (!id) throw ServiceError(404, "No such item.");
    // Only names the file to send; no JSON answer is made here.
    ex.file = store.fileForDownload(*id);
  });
  add("POST", "/api/files/rename", Access::change, [&](Exchange& ex, Args) {
    Json body = readJson(ex);
    ex.json(200,
            store.rename(stringField(body, "path"), stringField(body, "new_name"), ex.level()));
  });
  add("POST", "/api/files/move", Access::change, [&](Exchange& ex, Args) {
    Json body = readJson(ex);
    ex.json(200, store.move(stringField(body, "path"), stringField(body, "to_folder"), ex.level()));
  });
  add("DELETE", "/api/files", Access::change, [&](Exchange& ex, Args) {
    // The path comes from the query and the body is not used. It is drained before the store is
    // touched because drain() throws for a broken request, which must not bin anything.
    drain(ex);
    ex.json(200, store.bin(ex.param("path"), ex.device->deviceName, ex.level()));
  });

  // Tags, shares and jobs.
  add("GET", "/api/tags", Access::device, [&](Exchange& ex, Args) { ex.json(200, store.tags()); });
  add("POST", "/api/files/tag", Access::change, [&](Exchange& ex, Args) {
    Json body = readJson(ex);
    ex.json(200, store.tagFiles(stringList(body, "paths"), stringList(body, "tags"),
                                body.value("create", false), ex.level()));
  });
  add("POST", "/api/shares", Access::download,
      [&](Exchange& ex, Args) { ex.json(201, store.createShare(readJson(ex), baseURL())); });
  add("GET", "/api/jobs", Access::device,
      [&](Exchange& ex, Args) { ex.json(200, store.jobs(ex.param("q"))); });
  add("POST", "/api/jobs/apply", Access::change, [&](Exchange& ex, Args) {
    Json body = readJson(ex);
    // contains() is false for a body that is not an object, so such a body ends in the 400 below
    // as well and is never indexed.
    auto jobId = body.contains("job_id") ? wholeNumber(body["job_id"]) : std::nullopt;
    if (!jobId) throw ServiceError(400, "\"job_id\" is required and must be a whole number.");
    ex.json(200, store.applyJob(stringList(body, "paths"), *jobId, ex.level()));
  });

  // Uploads.
  add("POST", "/api/upload/begin", Access::change, [&](Exchange& ex, Args) { beginUpload(ex); });
  add(
      "PUT", "/api/upload/{}/{}", Access::change,
      [&](Exchange& ex, Args a) { putChunk(ex, a[0], a[1]); }, Route::Body::chunk);
  add("POST", "/api/upload/{}/finish", Access::change, [&](Exchange& ex, Args a) {
    drain(ex);
    ex.json(200, store.finishUpload(a[0]));
  });
  add("GET", "/api/upload/{}", Access::device,
      [&](Exchange& ex, Args a) { ex.json(200, store.uploadStatus(a[0])); });
  add("DELETE", "/api/upload/{}", Access::change, [&](Exchange& ex, Args a) {
    drain(ex);
    store.cancelUpload(a[0]);
    ex.json(200, Json::object());
  });
  // Chunks sent to an address that begin handed out carry no token: the
  // upload id in the address is what lets them in.
  add(
      "PUT", "/chunks/{}/{}", Access::open, [&](Exchange& ex, Args a) { putChunk(ex, a[0], a[1]); },
      Route::Body::chunk);

  // Ingest and diagnostics.
  add("POST", "/api/ingest", Access::change,
      [&](Exchange& ex, Args) { ex.json(201, store.ingestBegin(readJson(ex))); });
  add("POST", "/api/ingest/{}/finish", Access::change, [&](Exchange& ex, Args a) {
    auto id = parseIndex(a[0]);
    if (!id) throw ServiceError(404, "No such ingest: " + a[0]);
    store.ingestFinish(*id, readJson(ex));
    ex.json(200, Json::object());
  });
  add("POST", "/api/diagnostics", Access::device, [&](Exchange& ex, Args) {
    store.saveDiagnostics(readJson(ex));
    ex.json(201, Json::object());
  });

  addControlRoutes();
  addDevicePageRoutes();
  addDownloadRoutes();
}

// The files of the downloads folder, by their plain names only.
void TrovService::addDownloadRoutes() {
  // Without a folder no route is added, so these addresses get the bare 404 of a service that
  // lacks them.
  if (!options_.downloadsFolder) return;
  // The handler holds its own copy of the folder path. The file is read whole into memory for each
  // request, so its size counts against the service's memory.
  routes_.push_back(
      {"GET", segments("/downloads/{}"), Access::open,
       [folder = *options_.downloadsFolder](Exchange& ex, const std::vector<std::string>& a) {
         const std::string& name = a[0];
         std::optional<std::string> bytes;
         // A refused name leaves `bytes` empty and so ends in the same 404 as a file that cannot
         // be read.
         if (name != "." && name != ".." && name.find('/') == std::string::npos)
           bytes = readFile(folder / name);
         if (!bytes) throw ServiceError(404, "No such download: " + name);
         ex.status = 200;
         ex.contentType = name.ends_with(".json") ? "application/json" : "application/octet-stream";
         ex.body = std::move(*bytes);
       }});
}

// Checks the fields' types and hands the request to the store, which decides the status and the
// answer. Nothing is stored before the checks have passed.
void TrovService::beginUpload(Exchange& ex) {
  Json body = readJson(ex);
  ServiceStore::BeginRequest begin;
  // at() throws for a missing key, and for a body that is not an object, just as get() does for a
  // wrong type, so one catch turns them into a 400. "replace" and "source" may be absent, but if
  // present they must have the right type.
  try {
    begin.path = body.at("path").get<std::string>();
    begin.sha256 = body.at("sha256").get<std::string>();
    begin.mtime = body.at("mtime").get<double>();
    if (body.contains("replace")) begin.replace = body.at("replace").get<bool>();
    if (body.contains("source")) begin.source = body.at("source").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    throw ServiceError(400, "A begin needs path, size, sha256 and mtime of the right types.");
  }
  // Kept out of the block above because get() would quietly cut 1.5 down to 1. wholeNumber returns
  // nothing instead, and the client gets a message of its own about the size.
  const auto size =
      body.is_object() && body.contains("size") ? wholeNumber(body["size"]) : std::nullopt;
  if (!size)
    throw ServiceError(400, "The size must be a whole number of bytes, at most " +
                                std::to_string(std::numeric_limits<std::int64_t>::max()) + ".");
  begin.size = *size;
  // An "ingest_id" that is present but not a whole number is refused, not ignored; otherwise the
  // file would be uploaded without its ingest and nobody told.
  if (body.contains("ingest_id")) {
    begin.ingestId = wholeNumber(body["ingest_id"]);
    if (!begin.ingestId) throw ServiceError(400, "\"ingest_id\" must be a whole number.");
  }
  // The prefix for chunk addresses, ending in the path of the open "/chunks/{}/{}" route. It stays
  // unset without a chunk host, and the store is told so.
  std::optional<std::string> chunkBase;
  if (ex.chunkHost)
    chunkBase = std::string(tls_ ? "https" : "http") + "://" + *ex.chunkHost + "/chunks/";
  int status = 200;
  Json answer = store_->beginUpload(begin, chunkBase, status, ex.level());
  ex.json(status, answer);
}

// Serves both chunk routes. The number, the slot and the announced length are checked before a
// byte is written; then the body goes straight into the slot's file, and only commitChunk makes
// the chunk count. Refusals made before the body is read drain it first. A drain that fails throws
// its own refusal, which then replaces the one planned here.
void TrovService::putChunk(Exchange& ex, const std::string& uploadId,
                           const std::string& indexText) {
  auto index = parseIndex(indexText);
  if (!index) {
    drain(ex);
    throw ServiceError(400, "That is not a chunk number: " + escapedBytes(indexText) + ".");
  }
  ServiceStore::ChunkSlot slot;
  try {
    // Gives the file, the offset and the exact length this chunk must have; an upload or number
    // the store refuses ends here.
    slot = store_->chunkSlot(uploadId, *index);
  } catch (const ServiceError&) {
    drain(ex);
    throw;
  }
  // Without an announced length, a wrong size would show only after bytes had been written.
  if (!ex.req.has("Content-Length")) {
    drain(ex);
    throw ServiceError(400, "Chunk " + indexText + " must come with its Content-Length.");
  }
  // The head rules have made sure the length is plain decimal digits.
  const std::int64_t announced = parseWhole(ex.req.header("Content-Length")).value_or(-1);
  // The length must match exactly; a shorter body is not taken as part of a chunk. With a slot of
  // 4194304 bytes, an announced 8388608 is refused with both numbers in the message.
  if (announced != slot.length) {
    drain(ex);
    throw ServiceError(400, "Chunk " + indexText + " is " + std::to_string(slot.length) +
                                " bytes, not " + std::to_string(announced) + ".");
  }
  // An upload forgotten meanwhile took the chunk's folder with it.
  auto refuseIfGone = [&] {
    // Returns quietly while the upload is open, so the caller goes on to its own error.
    if (!store_->upload(uploadId)) throw ServiceError(404, "This upload is no longer open.");
  };
  std::int64_t got = 0;
  bool whole;
  bool full;
  {
    // The optional gives opening the file a catch of its own while the file lives on to the end of
    // this block. It is destroyed there, before the chunk is committed or refused.
    std::optional<SyncedFile> opened;
    try {
      opened.emplace(slot.file, slot.offset);
    } catch (const std::system_error&) {
      // If the upload has gone, the client gets a 404; any other failure to open goes on
      // unchanged.
      drain(ex);
      refuseIfGone();
      throw;
    }
    SyncedFile& out = *opened;
    // Bytes that find no room are still read to the end of the body, so the
    // connection stays usable for the answer and what follows it.
    whole = readBody(ex, slot.length, [&](const char* data, std::size_t n) {
              got += static_cast<std::int64_t>(n);
              out.write(data, n);
              return true;
            }) == BodyRead::whole;
    // finish() stands first so that it runs even when the body broke off; with `whole` in front,
    // && would skip it. The byte count is compared as well, so a body that ended properly but
    // short does not pass.
    whole = out.finish() && whole && got == slot.length;
    // Read inside the block because `out` ends with it.
    full = out.diskFull();
  }
  if (!whole) {
    // What was written stays in the chunk's place, not counted as held: the
    // chunk sent again writes over it.
    // The bytes came but found no room: a full trov, which sending the
    // chunk again or beginning the upload afresh cannot mend.
    if (full) {
      drain(ex);
      throw trovFull();
    }
    // Comes before the 400 because a client told that a chunk did not arrive whole may send it
    // again, which is useless once the upload is gone.
    refuseIfGone();
    throw ServiceError(400, "Chunk " + indexText + " did not arrive whole.");
  }
  // Reached only when exactly slot.length bytes came and finish() succeeded.
  store_->commitChunk(uploadId, *index, slot);
  if (timingMarksOn()) timingMark("service: chunk " + indexText + " kept");
  ex.json(200, Json::object());
}

// This `add` fixes the access to control, so a route added through it cannot be left open by
// mistake.
void TrovService::addControlRoutes() {
  using Args = const std::vector<std::string>&;
  auto add = [&](const char* method, const char* path, std::function<void(Exchange&, Args)> handle,
                 Route::Body body = Route::Body::json) {
    routes_.push_back({method, segments(path), Access::control, std::move(handle), body});
  };
  add("GET", "/control/faults", [&](Exchange& ex, Args) {
    Json list = Json::array();
    for (const auto& rule : faults_.rules()) list.push_back(rule.toJson());
    ex.json(200, {{"faults", list}});
  });
  add("POST", "/control/faults", [&](Exchange& ex, Args) {
    try {
      // A rule the script rejects is the sender's error and becomes a 400 with the script's own
      // explanation.
      faults_.addJson(readJson(ex));
    } catch (const std::invalid_argument& e) {
      throw ServiceError(400, e.what());
    }
    ex.json(201, Json::object());
  });
  add("DELETE", "/control/faults", [&](Exchange& ex, Args) {
    drain(ex);
    // The rules go before the held answers are released. The other way round, a request arriving
    // in between could still meet a stall rule and be held after the release.
    faults_.clear();
    releaseStalls();
    ex.json(200, Json::object());
  });
  add("GET", "/control/requests", [&](Exchange& ex, Args) {
    Json list = Json::array();
    for (const auto& r : requests()) {
      Json headers = Json::object();
      // A JSON object has one value per name, so a header sent twice under the same spelling shows
      // only its last value. The echo route below shares this.
      for (const auto& [name, value] : r.headers) headers[name] = value;
      list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}});
    }
    ex.json(200, {{"requests", list}});
  });
  // A code for one of the sample accounts ("account", admin by default).
  add("POST", "/control/code", [&](Exchange& ex, Args) {
    drain(ex);
    // The account is read from the query; the body is drained and not looked at.
    std::string account = ex.has("account") ? ex.param("account") : "admin";
    std::string code;
    try {
      code = store_->issueCode(account);
    } catch (const std::invalid_argument& e) {
      throw ServiceError(400, e.what());
    }
    say("sign-in code for " + account + ": " + code);
    ex.json(200, {{"code", code}});
  });
  add("POST", "/control/revoke", [&](Exchange& ex, Args) {
    drain(ex);
    store_->revokeAll();
    ex.json(200, Json::object());
  });
  // One route per method, so the echo answers these four, and HEAD through GET; another method
  // gets a 405.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    add(
        method, "/control/echo",
        [&](Exchange& ex, Args) {
          std::int64_t size = 0;
          // Counts the bytes and keeps none, so a large body costs no memory. The result of
          // readBody is not looked at: "body_bytes" is what came, even if the body broke off.
          readBody(ex, ex.bodyLimit, [&](const char*, std::size_t n) {
            size += static_cast<std::int64_t>(n);
            return true;
          });
          Json headers = Json::object();
          for (const auto& [name, value] : ex.req.headers) headers[name] = value;
          ex.json(200, {{"method", ex.req.method},
                        {"target", ex.req.target},
                        {"headers", headers},
                        {"body_bytes", size}});
        },
        Route::Body::any);
  }
}

// The page a browser sign-in sends the person to: approve as one of the
// sample accounts, or refuse.
void TrovService::addDevicePageRoutes() {
  using Args = const std::vector<std::string>&;
  // Leaves the content type alone, so a handler must set text/html before calling it, as both
  // below do.
  auto notOpen = [](Exchange& ex) {
    ex.status = 404;
    ex.body = "<html><body><p>This sign-in is not open.</p></body></html>";
  };
  // Captures by copy because notOpen is a local of this function and would be gone by the time a
  // request comes. The service itself is still reached through `this`.
  routes_.push_back({"GET", segments("/device/{}"), Access::open, [=, this](Exchange& ex, Args a) {
                       const std::string& nonce = a[0];
                       ex.contentType = "text/html";
                       auto device = store_->signInDevice(nonce);
                       if (!device) return notOpen(ex);
                       // The nonce comes from the address, so it is escaped before it goes into
                       // the double-quoted action attributes below.
                       std::string action = "/device/" + htmlEscape(nonce);
                       ex.status = 200;
                       ex.body = "<html><body><p>Sign in \"" + htmlEscape(*device) + "\"?</p>";
                       // One form per account. The choice travels in the query of the action and
                       // not as a form field, because the POST handler reads parameters and
                       // discards the body.
                       for (const auto& account : sampleAccounts())
                         ex.body += "<form method=\"post\" action=\"" + action +
                                    "/approve?account=" + account.name + "\"><button>Approve as " +
                                    htmlEscape(account.email) + " (" +
                                    htmlEscape(account.levelLabel) + ")</button></form>";
                       ex.body += "<form method=\"post\" action=\"" + action +
                                  "/refuse\"><button>Refuse</button></form></body></html>";
                     }});
  for (const char* decision : {"approve", "refuse"}) {
    // Worked out in the loop and copied into the handler, so the two handlers share their code but
    // each keeps its own decision.
    bool approve = std::string_view(decision) == "approve";
    routes_.push_back(
        {"POST", segments(std::string("/device/{}/") + decision), Access::open,
         [=, this](Exchange& ex, Args a) {
           drain(ex);
           ex.contentType = "text/html";
           std::string account = ex.has("account") ? ex.param("account") : "admin";
           bool decided = false;
           try {
             // The account is passed for a refusal too, "admin" when none is named. False leads to
             // the same 404 page as an unknown nonce, while an account the store rejects becomes a
             // 400.
             decided = store_->decideSignIn(a[0], approve, account);
           } catch (const std::invalid_argument& e) {
             throw ServiceError(400, e.what());
           }
           if (!decided) return notOpen(ex);
           // Said only once the store has accepted the decision, so the console does not report
           // one that had no effect.
           say(std::string("browser sign-in ") + (approve ? "approved as " + account : "refused"));
           ex.status = 200;
           ex.body = approve ? "<html><body><p>Approved. Go back to Trov.</p></body></html>"
                             : "<html><body><p>Refused.</p></body></html>";
         }});
  }
}

}  // namespace trov::service
