// The upload of one file apart from its chunks, the drive ingest, the
// diagnostics report, and the file operations asked for from the Finder.

#include <algorithm>
#include <cmath>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/UrlReference.hpp"
#include "TrovCore/Model/DiagnosticsReport.hpp"
#include "TrovCore/Service/AnswerReading.hpp"
#include "TrovCore/Service/FlatAnswer.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov {

namespace {

// An upload id is the service's text; in a path it is one segment, so that
// nothing in it can point the request at another endpoint.
std::string uploadPath(const std::string& uploadID, std::string_view after = {}) {
  std::string path;
  // 12 is the length of "/api/upload/". The reserve is no limit: an id that needs escapes just
  // makes the string grow.
  path.reserve(12 + uploadID.size() + after.size());  // an id that needs no escapes
  path += "/api/upload/";
  path += pathSegmentEncoded(uploadID);
  // `after` is appended unescaped, so it must be fixed text such as "/finish", never text from
  // outside.
  path += after;
  return path;
}

// `text` as a JSON string, escaped as the JSON library writes it. The text
// must be UTF-8.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be negative
  // there, count as below 0x20 and be escaped one by one. With it they pass through untouched.
  auto plain = [](char c) {
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  };
  out += '"';
  // Each round copies one plain run and then escapes the single character that ended it. For a"b
  // the first round writes a and \", the second writes b and leaves through the break.
  for (auto at = text.begin(); at != text.end();) {
    // A run that needs no escapes goes in whole.
    const auto run = std::find_if_not(at, text.end(), plain);
    out.append(at, run);
    // Must come before `run` is dereferenced: at the end there is no character left to escape.
    if (run == text.end()) break;
    at = run + 1;
    const char c = *run;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // the other control characters
        out += "\\u00";
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 15];
    }
  }
  out += '"';
}

// The begin request's body, written as the JSON library writes it (keys in
// its order) without building its tree, which cost more than the rest of
// the request's own work. Nothing when a text is not UTF-8 or the time is
// not finite: the general way refuses those.
std::optional<std::string> beginBody(const std::string& path, std::int64_t size,
                                     const std::string& sha256, double mtime, bool replace,
                                     std::optional<std::int64_t> ingestID,
                                     const std::optional<std::string>& source) {
  if (!std::isfinite(mtime) || !isValidUtf8(path) || !isValidUtf8(sha256) ||
      (source && !isValidUtf8(*source)))
    return std::nullopt;
  std::string out;
  out.reserve(path.size() + sha256.size() + (source ? source->size() : 0) + 112);
  out += '{';
  // The keys go out sorted by name: ingest_id, mtime, path, replace, sha256, size, source. A new
  // key belongs in its sorted place, and in the Json built in begin as well. ingest_id brings its
  // comma after it because mtime always follows; later keys bring theirs in front, so no choice of
  // optional keys leaves a stray comma.
  if (ingestID) out.append("\"ingest_id\":").append(std::to_string(*ingestID)).append(",");
  out.append("\"mtime\":");
  out += json::encode(mtime).dump();  // the library's digits for a double
  out.append(",\"path\":");
  appendJsonString(out, path);
  // False is expressed by leaving the key out, as the general way in begin does too.
  if (replace) out.append(",\"replace\":true");
  out.append(",\"sha256\":");
  appendJsonString(out, sha256);
  out.append(",\"size\":").append(std::to_string(size));
  if (source) {
    out.append(",\"source\":");
    appendJsonString(out, *source);
  }
  out += '}';
  return out;
}

}  // namespace

void HTTPTrovAPI::sendDiagnostics(const DiagnosticsReport& report, std::stop_token stop) {
  const auto a = send("POST", "/api/diagnostics", json::encode(report), true, stop);
  if (!answer::statusIn(a.status, {200, 201})) throw serverErrorFor(a.status, a.body);
}

// When the answer names no path, the old one comes back, so an unchanged result is not a sign of
// refusal; refusals throw.
std::string HTTPTrovAPI::rename(const std::string& path, const std::string& to,
                                std::stop_token stop) {
  const auto a =
      send("POST", "/api/files/rename", Json{{"path", path}, {"new_name", to}}, true, stop);
  if (!answer::statusIn(a.status, {200, 202})) throw serverErrorFor(a.status, a.body);
  return answer::optionalKey<std::string>(a.body, "path").value_or(path);
}

std::string HTTPTrovAPI::move(const std::string& path, const std::string& toFolder,
                              std::stop_token stop) {
  const auto a =
      send("POST", "/api/files/move", Json{{"path", path}, {"to_folder", toFolder}}, true, stop);
  if (!answer::statusIn(a.status, {200, 202})) throw serverErrorFor(a.status, a.body);
  return answer::optionalKey<std::string>(a.body, "path").value_or(path);
}

std::string HTTPTrovAPI::bin(const std::string& path, std::stop_token stop) {
  // The query always carries the path: a DELETE of "/api/files" without
  // one must never go out.
  const auto a =
      send("DELETE", "/api/files?" + queryString({{"path", path}}), std::nullopt, true, stop);
  if (!answer::isSuccess(a.status)) throw serverErrorFor(a.status, a.body);
  // An empty result means the request succeeded but the answer did not say where in the bin the
  // file went.
  return answer::optionalKey<std::string>(a.body, "bin_path").value_or("");
}

// Begins an upload that belongs to no ingest and names no source.
BeginResult HTTPTrovAPI::begin(const std::string& path, std::int64_t size,
                               const std::string& sha256, double mtime, bool replace,
                               std::stop_token stop) {
  return begin(path, size, sha256, mtime, replace, std::nullopt, std::nullopt, stop);
}

// Asks to start an upload and sorts the answer into three results: Conflict for a 409, Exists when
// the service says it has the file, and Start with an id and chunk size when bytes are to be sent.
// Anything else throws. Both the request and the answer have a fast way and a general way through
// Json, and the two must stay in step: a key added to one has to be added to the other.
BeginResult HTTPTrovAPI::begin(const std::string& path, std::int64_t size,
                               const std::string& sha256, double mtime, bool replace,
                               std::optional<std::int64_t> ingestID,
                               const std::optional<std::string>& source, std::stop_token stop) {
  auto a = [&] {
    if (auto text = beginBody(path, size, sha256, mtime, replace, ingestID, source))
      return sendText("POST", "/api/upload/begin", std::move(text), true, stop);
    Json body{{"path", path}, {"size", size}, {"sha256", sha256}, {"mtime", mtime}};
    if (replace) body["replace"] = true;
    json::put(body, "ingest_id", ingestID);
    json::put(body, "source", source);
    return send("POST", "/api/upload/begin", body, true, stop);
  }();

  // Every field is optional because the same read serves a 409 and a 200, which use different
  // keys; what must be present is checked further down, once the status is known.
  struct R {
    std::optional<bool> exists;
    std::optional<std::string> uploadID;
    std::optional<std::int64_t> chunkSize;
    std::optional<std::vector<std::int64_t>> have;
    std::optional<std::int64_t> size;
    std::optional<double> mtime;
    std::optional<std::string> chunkURL;
  };
  // Read without the JSON library's tree where the answer allows it.
  auto fast = [&]() -> std::optional<R> {
    const auto flat = FlatAnswer::read(a.body);
    if (!flat) return std::nullopt;
    R read;
    std::optional<bool> conflict;  // read for its type only
    // A single failed get gives up the whole fast read, and the general way starts afresh from the
    // body, so no half-filled R gets out. An answer that carries "mtime" takes the general way
    // too, since here the key is only tested for absence.
    if (flat->get("conflict", conflict) && flat->get("exists", read.exists) &&
        flat->get("upload_id", read.uploadID) && flat->get("chunk_size", read.chunkSize) &&
        flat->get("have", read.have) && flat->get("size", read.size) && flat->absent("mtime") &&
        flat->get("chunk_url", read.chunkURL))
      return read;
    return std::nullopt;
  };
  std::optional<R> r = fast();
  if (!r)
    r = answer::tryRead(a.body, [](const Json& j) {
      (void)json::optional<bool>(j, "conflict");  // read for its type only
      return R{json::optional<bool>(j, "exists"),
               json::optional<std::string>(j, "upload_id"),
               json::optional<std::int64_t>(j, "chunk_size"),
               json::optional<std::vector<std::int64_t>>(j, "have"),
               json::optional<std::int64_t>(j, "size"),
               json::optional<double>(j, "mtime"),
               json::optional<std::string>(j, "chunk_url")};
    });

  // Comes before the check that the body was readable: a 409 is a conflict even when its body is
  // not, just without a size or time.
  if (a.status == 409) {
    return {BeginResult::Conflict{r ? r->size : std::nullopt, r ? r->mtime : std::nullopt}};
  }
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  if (!r) throw TrovAPIError::badResponse("begin");
  // This wins over an upload id in the same answer, and no chunk base is remembered for it.
  if (r->exists.value_or(false)) return {BeginResult::Exists{}};
  // A chunk size below 1 cannot divide a file, so it is treated like a missing one: 0 falls
  // through to the badResponse below, 1 is accepted.
  if (r->uploadID && r->chunkSize && *r->chunkSize >= 1) {
    // Done before the id is handed out, so the chunk base is already on record when the caller
    // starts sending. It is called even when the answer gave no "chunk_url".
    rememberChunkBase(*r->uploadID, r->chunkURL);
    return {BeginResult::Start{*r->uploadID, *r->chunkSize,
                               r->have.value_or(std::vector<std::int64_t>{})}};
  }
  throw TrovAPIError::badResponse("begin returned neither an upload nor exists");
}

IngestStart HTTPTrovAPI::ingestBegin(const std::string& drive, const std::string& destination,
                                     std::int64_t files, std::int64_t bytes, bool emailMe,
                                     std::stop_token stop) {
  const auto a = send("POST", "/api/ingest",
                      Json{{"drive", drive},
                           {"destination", destination},
                           {"files", files},
                           {"bytes", bytes},
                           {"email_me", emailMe}},
                      true, stop);
  if (!answer::statusIn(a.status, {200, 201})) throw serverErrorFor(a.status, a.body);
  return answer::decode<IngestStart>(a.body, "ingest");
}

void HTTPTrovAPI::ingestFinish(std::int64_t id, const std::vector<IngestFile>& skipped,
                               const std::vector<std::string>& leftOut,
                               const std::vector<IngestFile>& notSent, std::stop_token stop) {
  // A plain Json starts as null; starting from an object keeps the body an object whatever put
  // adds.
  Json body = Json::object();
  json::put(body, "skipped", skipped);
  json::put(body, "left_out", leftOut);
  json::put(body, "not_sent", notSent);
  const auto a = send("POST", "/api/ingest/" + std::to_string(id) + "/finish", body, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
}

std::string HTTPTrovAPI::finish(const std::string& uploadID, std::stop_token stop) {
  const auto a = send("POST", uploadPath(uploadID, "/finish"), std::nullopt, true, stop);
  // These get their own error so that a caller can tell an upload that can no longer be finished
  // from other server errors. 409 belongs here, whereas in begin it means a conflict over the
  // file.
  if (answer::statusIn(a.status, {404, 409, 410})) throw TrovAPIError::uploadGone();
  if (!answer::statusIn(a.status, {200, 202})) throw serverErrorFor(a.status, a.body);
  std::optional<std::string> jobID;
  // When the flat read does not succeed, the same key is looked up the general way below. Either
  // way an empty result means the finish was accepted without a job id.
  if (const auto flat = FlatAnswer::read(a.body); flat && flat->get("job_id", jobID))
    return jobID.value_or("");
  return answer::optionalKey<std::string>(a.body, "job_id").value_or("");
}

UploadStatus HTTPTrovAPI::status(const std::string& uploadID, std::stop_token stop) {
  const auto a = send("GET", uploadPath(uploadID), std::nullopt, true, stop);
  if (a.status == 404 || a.status == 410) throw TrovAPIError::uploadGone();
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  UploadStatus status;
  std::optional<std::string> state;
  // The fast way needs a "state" that is present, not just of the right type; without one the
  // general decode judges the answer.
  if (const auto flat = FlatAnswer::read(a.body);
      flat && flat->get("state", state) && state && flat->get("received", status.received) &&
      flat->get("total", status.total) && flat->get("error", status.error)) {
    // A state word this client does not know becomes `unknown` instead of an error, so one new
    // word does not make the status unreadable.
    status.state = UploadStatus::from(*state).value_or(UploadStatus::State::unknown);
  } else {
    // Replaces the whole value, including fields the flat read may have filled before it gave up.
    status = answer::decode<UploadStatus>(a.body, "upload status");
  }
  // An empty error text means no error; after this, a set `error` always holds some text.
  if (status.error && status.error->empty()) status.error.reset();
  return status;
}

void HTTPTrovAPI::cancel(const std::string& uploadID, std::stop_token stop) {
  const auto a = send("DELETE", uploadPath(uploadID), std::nullopt, true, stop);
  // A 404 is accepted because an upload that is not there needs no cancelling, so cancelling the
  // same one twice does not throw for that reason.
  if (!answer::isSuccess(a.status) && a.status != 404) throw serverErrorFor(a.status, a.body);
}

}  // namespace trov
