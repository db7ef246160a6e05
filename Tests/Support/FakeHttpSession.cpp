/*
 * Answers HTTP calls from a `Script` that the test and the sessions share. Both upload and
 * download go through `data`, which records the request and picks the handler: upload gathers the
 * body before that call, and download moves the answer's body into a file after it. The script's
 * mutex covers its queue, requests and configuration, but is released before a handler runs.
 */
#include "Support/FakeHttpSession.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <span>

#include "Platform/Cancelled.hpp"

namespace trov::test {

void FakeHttpSession::Script::answer(int status, std::string body) {
  then([status, body = std::move(body)](const HttpRequest& request, std::stop_token) {
    HttpResponse response;
    response.status = status;
    // The request's own URL comes back.
    response.url = request.url;
    response.body = body;
    return response;
  });
}

void FakeHttpSession::Script::fail(int urlErrorCode, std::string description) {
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // `Handler`.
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

// Every session made here shares the one script, and `configuration` holds that of the latest.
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
      // A queued handler is moved out and used once; the fallback is copied below, so it can serve
      // again.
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
  // Called without the lock, so a handler may queue further answers, read `sent()` or block on the
  // stop token without holding up other requests.
  return handler(request, stop);
}

HttpResponse FakeHttpSession::upload(const HttpRequest& request, BodySource& body,
                                     std::int64_t length, const HttpProgress& progress,
                                     std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  bool wake = false;
  // The callback may come from another thread, between a pull that found nothing and the wait
  // below. The `wake` flag keeps that signal from being lost.
  body.start([&] {
    std::lock_guard lock(mutex);
    wake = true;
    woken.notify_all();
  });
  HttpRequest received = request;
  std::vector<std::byte> buffer(65'536);
  try {
    while (static_cast<std::int64_t>(received.body.size()) < length) {
      // Never asks for more than is still missing: a length of 100'000 asks for at most 65'536
      // bytes, and after a full first pull for at most 34'464.
      const auto want = std::min<std::size_t>(
          buffer.size(), static_cast<std::size_t>(length) - received.body.size());
      const auto pulled = body.pull(std::span(buffer.data(), want));
      if (pulled.kind == BodySource::Pull::Kind::end) break;
      if (pulled.kind == BodySource::Pull::Kind::bytes) {
        received.body.append(reinterpret_cast<const char*>(buffer.data()), pulled.count);
        if (progress) progress(static_cast<std::int64_t>(received.body.size()), length);
        continue;
      }
      std::unique_lock lock(mutex);
      // The wait returns false only when a stop was requested and no wake-up is pending.
      if (!woken.wait(lock, stop, [&] { return wake; })) throw Cancelled();
      wake = false;
    }
  } catch (...) {
    // The source is finished on the error path as well, because its callback refers to locals of
    // this call.
    body.finish();
    throw;
  }
  body.finish();
  return data(received, stop);
}

HttpDownload FakeHttpSession::download(const HttpRequest& request, const HttpProgress& progress,
                                       std::stop_token stop) {
  HttpResponse response = data(request, stop);
  std::filesystem::path folder;
  {
    std::lock_guard guard(script_->mutex);
    if (script_->configuration) folder = script_->configuration->temporaryFolder;
  }
  // Used when no configuration was recorded or it names no folder.
  if (folder.empty()) folder = std::filesystem::temp_directory_path();
  static std::atomic<int> count{0};
  // The process id keeps parallel test processes apart, and the counter shared by all sessions
  // keeps downloads within one process apart.
  const auto file =
      folder / ("fake-download-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  // The temporary stream closes at the end of this statement, so the file is written out before
  // progress is reported. The status is not looked at: an error answer's body lands in the file
  // too.
  std::ofstream(file, std::ios::binary) << response.body;
  const auto size = static_cast<std::int64_t>(response.body.size());
  if (progress) progress(size, size);
  response.body.clear();
  return HttpDownload{std::move(response), DownloadedFile(file)};
}

}  // namespace trov::test
