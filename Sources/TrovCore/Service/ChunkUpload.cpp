// HTTPTrovAPI::putChunk: one chunk of a file to an upload the service has
// begun, through an office node when one is routed, else (or after the
// node failed) over HTTPS, streamed from the file and watched for stalls.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/BoundStreamPair.hpp"
#include "Platform/Cancelled.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Service/ChunkWriter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Service/RunWhileItMoves.hpp"
#include "TrovCore/Limits/ByteCounter.hpp"

namespace trov {

namespace {

constexpr std::size_t kStreamBuffer = 1'048'576;
constexpr Seconds kChunkTimeout{60.0};
constexpr const char* kOctetStream = "application/octet-stream";

// The "error" text of a chunk refusal; nothing when the body is not an
// object whose "error" is text.
std::optional<std::string> chunkErrorText(const std::string& body) {
  try {
    return json::optional<std::string>(json::parse(body), "error");
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

// Returns for a 2xx answer, throws the chunk's error for any other.
void judge(int status, const std::string& body, bool viaApp) {
  if (status >= 200 && status <= 299) return;
  if (status == 400 && viaApp) throw TrovAPIError::wrongChunkRoute(chunkErrorText(body));
  if (status == 404 || status == 409 || status == 410) throw TrovAPIError::uploadGone();
  // No token goes to an address the service handed out, so its 401 says
  // nothing about this Mac's sign-in: never sign the Mac out for it.
  if (status == 401 && !viaApp) throw TrovAPIError::server(status, chunkErrorText(body));
  throw serverErrorFor(status, body);
}

bool isUrlCancel(const std::exception& e) {
  const auto* url = dynamic_cast<const UrlError*>(&e);
  return url && url->code() == UrlErrorCode::cancelled;
}

}  // namespace

struct HTTPTrovAPI::ChunkUpload {
  static StallTiming timing(const HTTPTrovAPI& api) {
    return {&api.clock_, &api.sleeper_, api.stallTick_};
  }

  // The attempt through a node. True when the chunk landed; false when the
  // node let us down and the chunk must go over HTTPS. Throws otherwise.
  static bool putThroughNode(HTTPTrovAPI& api, const LANRoute& route, const ChunkTarget& target,
                             const std::string& token, const std::filesystem::path& file,
                             std::int64_t offset, std::int64_t length, TokenBucket* limiter,
                             const ChunkProgress& progress, std::stop_token stop) {
    ByteCounter counter;
    LANTransfer::Headers headers;
    // A chunk address the service handed out gets no token.
    if (target.viaApp) headers.emplace_back("Authorization", "Bearer " + token);
    try {
      const auto answer = runWhileItMoves(
          length, api.stallWatch(), [&] { return counter.value(); },
          [&](std::stop_token work) {
            return api.nodes_->put(
                file, offset, length, kOctetStream, route, limiter, headers,
                [&](std::int64_t sent) {
                  counter.store(sent);
                  if (progress) progress(sent);
                },
                work);
          },
          stop, timing(api));
      judge(answer.status, answer.body, target.viaApp);
      return true;
    } catch (const LANTransfer::Failure& failure) {
      if (failure.kind() == LANTransfer::Failure::Kind::cancelled || stop.stop_requested())
        throw Cancelled();
      // The node refused, dropped or garbled the exchange: keep it out for
      // a while and send the whole chunk again over HTTPS.
      api.lan_->markBad(route.host, api.now());
      if (progress) progress(0);
      return false;
    }
    // Anything else (a stall, a status the table made, a cancellation, a
    // local file error) passes unchanged, without penalty.
  }

  static void putOverHTTPS(HTTPTrovAPI& api, const ChunkTarget& target, const std::string& token,
                           const std::filesystem::path& file, std::int64_t offset,
                           std::int64_t length, TokenBucket* limiter, const ChunkProgress& progress,
                           std::stop_token stop) {
    // A small chunk never fills the whole buffer, so it gets only what it needs.
    auto pair = std::make_shared<BoundStreamPair>(
        static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kStreamBuffer)));
    HttpRequest request;
    request.method = "PUT";
    request.url = target.url;
    request.timeout = kChunkTimeout;
    if (target.viaApp) request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", kOctetStream);
    request.headers.emplace_back("Content-Length", std::to_string(length));

    ChunkWriter writer(file, offset, length, pair, limiter, progress, api.clock_, api.sleeper_);
    std::jthread copying([&] { writer.run(); });
    // The writer stops on every way out and its thread is waited for, so
    // nothing of the call outlives it.
    struct StopWriter {
      ChunkWriter& writer;
      std::jthread& thread;
      ~StopWriter() {
        writer.stop();
        if (thread.joinable()) thread.join();
      }
    } stopWriter{writer, copying};

    HttpResponse answer;
    try {
      answer = runWhileItMoves(
          length, api.stallWatch(), [&] { return writer.movedBytes(); },
          [&](std::stop_token work) {
            return api.session_->upload(request, *pair, length, {}, work);
          },
          stop, timing(api));
    } catch (const TrovAPIError&) {
      throw;
    } catch (const std::exception& e) {
      writer.stop();
      if (stop.stop_requested() || dynamic_cast<const Cancelled*>(&e) || isUrlCancel(e))
        throw Cancelled();
      if (auto failure = writer.fileFailure()) throw TrovAPIError::transport(*failure);
      throw TrovAPIError::transport(describeURLError(e));
    }
    writer.stop();
    // The file gave fewer bytes than the chunk needs: whatever the answer,
    // the service did not get this chunk as it is now.
    if (auto failure = writer.fileFailure()) throw TrovAPIError::transport(*failure);
    judge(answer.status, answer.body, target.viaApp);
  }
};

void HTTPTrovAPI::putChunk(const std::string& uploadID, std::int64_t index,
                           const std::filesystem::path& file, std::int64_t offset,
                           std::int64_t length, TokenBucket* limiter, const ChunkProgress& progress,
                           std::stop_token stop) {
  const std::string token = requireToken();
  const ChunkTarget target = chunkTarget(uploadID, index);
  const auto route = target.viaApp ? lanAPIRoute(target.url, stop) : lan_->route(target.url, now());
  if (route && ChunkUpload::putThroughNode(*this, *route, target, token, file, offset, length,
                                           limiter, progress, stop))
    return;
  ChunkUpload::putOverHTTPS(*this, target, token, file, offset, length, limiter, progress, stop);
}

}  // namespace trov
