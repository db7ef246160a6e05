#include "Support/FakeHttpSession.hpp"

#include <gtest/gtest.h>

namespace trov::test {

void FakeHttpSession::Script::answer(int status, std::string body) {
  then([status, body = std::move(body)](const HttpRequest& request, std::stop_token) {
    HttpResponse response;
    response.status = status;
    response.url = request.url;
    response.body = body;
    return response;
  });
}

void FakeHttpSession::Script::fail(int urlErrorCode, std::string description) {
  then([urlErrorCode, description = std::move(description)](const HttpRequest&,
                                                            std::stop_token) -> HttpResponse {
    throw UrlError(urlErrorCode, description);
  });
}

void FakeHttpSession::Script::then(Handler handler) {
  std::lock_guard guard(mutex);
  next.push_back(std::move(handler));
}

std::vector<HttpRequest> FakeHttpSession::Script::sent() {
  std::lock_guard guard(mutex);
  return requests;
}

std::function<std::unique_ptr<HttpSession>(HttpSession::Configuration)> FakeHttpSession::factory(
    std::shared_ptr<Script> script) {
  return [script](Configuration configuration) -> std::unique_ptr<HttpSession> {
    {
      std::lock_guard guard(script->mutex);
      script->configuration = configuration;
    }
    return std::make_unique<FakeHttpSession>(script);
  };
}

HttpResponse FakeHttpSession::data(const HttpRequest& request, std::stop_token stop) {
  Handler handler;
  {
    std::lock_guard guard(script_->mutex);
    script_->requests.push_back(request);
    if (!script_->next.empty()) {
      handler = std::move(script_->next.front());
      script_->next.pop_front();
    } else {
      handler = script_->fallback;
    }
  }
  if (!handler) {
    HttpResponse response;
    response.status = 200;
    response.url = request.url;
    response.body = "{}";
    return response;
  }
  return handler(request, stop);
}

HttpResponse FakeHttpSession::upload(const HttpRequest&, BodySource&, std::int64_t,
                                     const HttpProgress&, std::stop_token) {
  ADD_FAILURE() << "FakeHttpSession takes data requests only";
  throw UrlError(UrlErrorCode::unknown, "not supported");
}

HttpDownload FakeHttpSession::download(const HttpRequest&, const HttpProgress&, std::stop_token) {
  ADD_FAILURE() << "FakeHttpSession takes data requests only";
  throw UrlError(UrlErrorCode::unknown, "not supported");
}

}  // namespace trov::test
