#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "Platform/HttpSession.hpp"

namespace trov::test {

// An HTTP session that answers from a script and remembers every request.
// An upload first pulls its body (up to the length, or until the source
// ends early) into the recorded request's `body`, then asks the script, so
// a handler answers like a server that judges whatever it got. A download
// asks the script and puts the answer's body in a temporary file; it
// follows no redirect.
class FakeHttpSession final : public HttpSession {
 public:
  // Answers one request: return a response, or throw (UrlError, Cancelled).
  using Handler = std::function<HttpResponse(const HttpRequest&, std::stop_token)>;

  // Everything a test sets up and reads back, shared with the client that
  // owns the session.
  struct Script {
    std::mutex mutex;
    std::deque<Handler> next;  // used once each, in order
    Handler fallback;          // when `next` is empty; 200 "{}" when absent
    std::vector<HttpRequest> requests;
    std::optional<Configuration> configuration;

    void answer(int status, std::string body = "{}");
    void fail(int urlErrorCode, std::string description = "failed");
    void then(Handler handler);
    std::vector<HttpRequest> sent();
  };

  explicit FakeHttpSession(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  // A factory for HTTPTrovAPIOptions::makeSession that records the
  // configuration in `script`.
  static std::function<std::unique_ptr<HttpSession>(Configuration)> factory(
      std::shared_ptr<Script> script);

  HttpResponse data(const HttpRequest& request, std::stop_token stop) override;
  HttpResponse upload(const HttpRequest& request, BodySource& body, std::int64_t length,
                      const HttpProgress& progress, std::stop_token stop) override;
  HttpDownload download(const HttpRequest& request, const HttpProgress& progress,
                        std::stop_token stop) override;

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace trov::test
