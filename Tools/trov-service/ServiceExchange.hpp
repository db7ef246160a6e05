#pragma once

// One request being answered, shared by the service's plumbing and its
// routes; not for other users.

#include <charconv>
#include <map>

#include "TrovService.hpp"

namespace trov::service {

// The most bytes of JSON a request may carry.
constexpr std::int64_t kJsonLimit = 32 * 1024 * 1024;

// A whole number, with a minus sign when negative, and nothing else.
inline std::optional<std::int64_t> parseWhole(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An index or id as the service writes one: decimal digits without a sign
// or leading zeros ("0" itself aside).
inline std::optional<std::int64_t> parseIndex(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9' ||
      (text.front() == '0' && text.size() > 1))
    return std::nullopt;
  return parseWhole(text);
}

// The query of a request target, each name and value percent-decoded. A
// "+" stays a plus: clients encode a space as %20.
std::map<std::string, std::string> parseQuery(std::string_view target);

// Refuses (400) a path or query, both decoded, that is not UTF-8 text, and
// shows the bytes that are not.
void requireTextAddress(const std::string& path, const std::map<std::string, std::string>& query);

struct TrovService::Exchange {
  Exchange(const Request& r, Response& s, BodyReader* c, std::optional<FaultRule> f)
      : req(r), res(s), reader(c), fault(std::move(f)), query(parseQuery(r.target)) {}

  const Request& req;
  Response& res;
  BodyReader* reader;  // none: the request has no body
  std::optional<FaultRule> fault;
  std::map<std::string, std::string> query;
  std::optional<Device> device;         // who sent it, once the route asked
  std::int64_t bodyLimit = kJsonLimit;  // the most bytes of body its route takes
  bool bodyRead = false;
  std::optional<std::string> chunkHost;          // hand out chunk addresses here
  std::optional<std::int64_t> cutAnswerAfter;    // drop the connection part-way through the answer
  std::optional<std::int64_t> stallAnswerAfter;  // hold part-way through the answer
  bool withholdAnswer = false;                   // read everything, never answer
  std::optional<std::filesystem::path> file;     // answer with this file's bytes
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  void json(int s, const Json& j) {
    status = s;
    // Every text put in an answer is UTF-8; should one slip through that is
    // not, the answer still goes out.
    body = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    contentType = "application/json";
  }
  // An answer with nothing in it, as a server gives for a route it lacks:
  // clients tell it from a route's own refusal, which always says why.
  void bare(int s) {
    status = s;
    body.clear();
    contentType.clear();
  }
  std::string param(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  }
  bool has(const std::string& key) const { return query.contains(key); }
  std::int64_t intParam(const std::string& key, std::int64_t fallback) const {
    if (!has(key)) return fallback;
    auto value = parseWhole(param(key));
    if (!value) throw ServiceError(400, "\"" + key + "\" must be a whole number.");
    return *value;
  }
  std::int64_t level() const { return device ? sampleAccount(device->account).level : 0; }
};

struct TrovService::Route {
  // What a request's body may be.
  enum class Body {
    json,   // up to kJsonLimit bytes (or none)
    chunk,  // up to the upload's chunk size
    any,    // of any length
  };

  std::string method;
  std::vector<std::string> pattern;  // path segments; "{}" takes any one
  Access access;
  // Gets the segments "{}" took, in order.
  std::function<void(Exchange&, const std::vector<std::string>&)> handle;
  Body body = Body::json;
};

}  // namespace trov::service
