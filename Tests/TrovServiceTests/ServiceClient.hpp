/*
 * Sends single HTTP requests to a running service and hands back the status and the body as they
 * came, so that a test can check refusals as well as successes. The calls for each method go
 * through one private function that adds the token and the JSON headers; chunks take their own way
 * because they carry raw bytes. On top of these, one call runs a whole upload from begin to
 * finish.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/HttpSession.hpp"
#include "Support/LocalTrovService.hpp"

namespace trov::test {

// Plain HTTP requests to the local service, as the client would send them.
class ServiceClient {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    // Parses anew at each call and throws when the body is not JSON, as with the empty body of a
    // bare 404.
    nlohmann::json json() const { return nlohmann::json::parse(body); }
  };

  ServiceClient(std::string baseURL, std::string token)
      : base_(std::move(baseURL)), token_(std::move(token)), session_(makeHttpSession({})) {}
  ServiceClient(const LocalTrovService& trov, std::string token)
      : ServiceClient(trov.baseURL(), std::move(token)) {}
  explicit ServiceClient(const LocalTrovService& trov) : ServiceClient(trov, trov.token()) {}

  Answer get(const std::string& path) { return send("GET", path, std::nullopt); }
  Answer del(const std::string& path) { return send("DELETE", path, std::nullopt); }
  Answer post(const std::string& path, const nlohmann::json& body) {
    return send("POST", path, body.dump());
  }
  Answer post(const std::string& path) { return send("POST", path, std::nullopt); }
  // A chunk's bytes to an address under the base (or an absolute one).
  Answer put(const std::string& pathOrUrl, const std::string& bytes, bool withToken = true) {
    HttpRequest r{.method = "PUT", .url = absolute(pathOrUrl), .body = bytes};
    r.headers = {{"Content-Type", "application/octet-stream"}};
    // Can be left out for an address that needs no token.
    if (withToken) r.headers.emplace_back("Authorization", "Bearer " + token_);
    auto answer = session_->data(r, {});
    return {answer.status, answer.body};
  }
  HttpSession& session() { return *session_; }

  // Begins an upload with `begin`, sends every chunk of `bytes` and
  // finishes it: the upload's id, or nothing when a step was refused.
  std::optional<std::string> upload(const nlohmann::json& begin, const std::string& bytes,
                                    std::size_t chunk = 65536) {
    auto begun = post("api/upload/begin", begin);
    if (begun.status != 200) return std::nullopt;
    const std::string id = begun.json()["upload_id"];
    // With 150,000 bytes and chunks of 65,536 this sends chunks 0, 1 and 2, the last of 18,928
    // bytes. Empty `bytes` send none. `chunk` must not be 0, or the loop would never end.
    for (std::size_t i = 0; i * chunk < bytes.size(); ++i)
      if (put("api/upload/" + id + "/" + std::to_string(i), bytes.substr(i * chunk, chunk))
              .status != 200)
        return std::nullopt;
    if (post("api/upload/" + id + "/finish").status != 200) return std::nullopt;
    return id;
  }

 private:
  std::string absolute(const std::string& p) const {
    // A leading slash is dropped because the base already ends in one, so "/api/x" and "api/x"
    // give the same address.
    return p.starts_with("http") ? p : base_ + (p.starts_with("/") ? p.substr(1) : p);
  }
  Answer send(const std::string& method, const std::string& path,
              const std::optional<std::string>& body) {
    HttpRequest r{.method = method, .url = absolute(path)};
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    if (body) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = *body;
    } else if (method == "POST") {
      // States that no body follows, so the service need not work that out.
      r.headers.emplace_back("Content-Length", "0");
    }
    auto answer = session_->data(r, {});
    return {answer.status, answer.body};
  }

  std::string base_;
  std::string token_;
  std::unique_ptr<HttpSession> session_;
};

// Bytes that do not repeat, different for each seed.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on each run. The
    // byte is taken from bit 16 up because the lowest bits of such a generator repeat after a few
    // steps.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace trov::test
