// HTTPTrovAPI::putChunk: one chunk of a file to an upload the service has
// begun, through an office node when one is routed, else (or after the
// node failed) over HTTPS, streamed from the file (or from the chunk's bytes
// when the caller holds them) and watched for stalls.

#include <optional>
#include <span>
#include <string>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Limits/ByteCounter.hpp"
#include "TrovCore/Service/CaughtError.hpp"
#include "TrovCore/Service/ChunkBody.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Service/RunWhileItMoves.hpp"

namespace trov {

namespace {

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

}  // namespace

struct HTTPTrovAPI::ChunkUpload {
  HTTPTrovAPI& api;
  const ChunkTarget& target;
  const std::string& token;
  const std::filesystem::path& file;
  std::int64_t offset;
  std::int64_t length;
  TokenBucket* limiter;
  const ChunkProgress& progress;
  std::stop_token stop;
  // The chunk's bytes when the caller read them already. A node reads the
  // file as before, and so does a paced send's writer thread.
  std::optional<std::span<const std::byte>> held{};

  static void send(HTTPTrovAPI& api, const std::string& uploadID, std::int64_t index,
                   const std::filesystem::path& file, std::int64_t offset, std::int64_t length,
                   std::optional<std::span<const std::byte>> held, TokenBucket* limiter,
                   const ChunkProgress& progress, std::stop_token stop);

  // The node's own failures (LANTransfer::Failure) go to the repeat over
  // HTTPS; everything else is thrown as the client throws it.
  void throughNode(const LANRoute& route) const {
    ByteCounter counter;
    LANTransfer::Headers headers;
    // A chunk address the service handed out gets no token.
    if (target.viaApp) headers.emplace_back("Authorization", "Bearer " + token);
    LANTransfer::Response answer;
    try {
      answer = runWhileItMoves(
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
          stop, api.stallWatcher_);
    } catch (const FileError&) {
      // The file, not the node: tried again like the same failure over HTTPS.
      throw TrovAPIError::transport("Could not read " + file.filename().string() + ".");
    }
    judge(answer.status, answer.body, target.viaApp);
  }

  void overHTTPS() const {
    HttpRequest request;
    request.method = "PUT";
    request.url = target.url;
    request.timeout = kChunkTimeout;
    request.keepHeaders = false;  // only the status and the body are read
    request.headers.reserve(3);
    if (target.viaApp) request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", kOctetStream);
    request.headers.emplace_back("Content-Length", std::to_string(length));

    const auto body = held && !limiter ? ChunkBody::make(*held, progress)
                                       : ChunkBody::make(file, offset, length, limiter, progress,
                                                         api.clock_, api.sleeper_);
    HttpResponse answer;
    try {
      answer = runWhileItMoves(
          length, api.stallWatch(), [&] { return body->movedBytes(); },
          [&](std::stop_token work) {
            return api.session_->upload(request, body->source(), length, {}, work);
          },
          stop, api.stallWatcher_);
    } catch (...) {
      body->stop();
      const auto error = std::current_exception();
      // A stall says why the attempt was given up and a stop that it was
      // stopped; otherwise the file's own failure says more than the body
      // that ended early.
      if (CaughtError::of(error).kind == CaughtError::Kind::other && !stop.stop_requested())
        if (auto failure = body->fileFailure()) throw TrovAPIError::transport(*failure);
      throwAsClientError(error, stop);
    }
    body->stop();
    // The file gave fewer bytes than the chunk needs: whatever the answer,
    // the service did not get this chunk as it is now.
    if (auto failure = body->fileFailure()) throw TrovAPIError::transport(*failure);
    judge(answer.status, answer.body, target.viaApp);
  }
};

void HTTPTrovAPI::ChunkUpload::send(HTTPTrovAPI& api, const std::string& uploadID,
                                    std::int64_t index, const std::filesystem::path& file,
                                    std::int64_t offset, std::int64_t length,
                                    std::optional<std::span<const std::byte>> held,
                                    TokenBucket* limiter, const ChunkProgress& progress,
                                    std::stop_token stop) {
  const std::string token = api.requireToken();
  const ChunkTarget target = api.chunkTarget(uploadID, index);
  const auto route =
      target.viaApp ? api.lanAPIRoute(target.url, stop) : api.lan_->route(target.url, api.now());
  const ChunkUpload chunk{api, target, token, file, offset, length, limiter, progress, stop, held};
  api.nodeFirst_.carry(
      route, NodeFirst::Blame::nodeFailures, [&](const LANRoute& r) { chunk.throughNode(r); },
      [&](const std::exception_ptr& nodeFailure) {
        // The repeat sends the whole chunk again, counted from the start.
        if (nodeFailure && progress) progress(0);
        chunk.overHTTPS();
      },
      stop);
}

void HTTPTrovAPI::putChunk(const std::string& uploadID, std::int64_t index,
                           const std::filesystem::path& file, std::int64_t offset,
                           std::int64_t length, TokenBucket* limiter, const ChunkProgress& progress,
                           std::stop_token stop) {
  ChunkUpload::send(*this, uploadID, index, file, offset, length, std::nullopt, limiter, progress,
                    stop);
}

void HTTPTrovAPI::putChunk(const std::string& uploadID, std::int64_t index,
                           const std::filesystem::path& file, std::int64_t offset,
                           std::span<const std::byte> bytes, TokenBucket* limiter,
                           const ChunkProgress& progress, std::stop_token stop) {
  ChunkUpload::send(*this, uploadID, index, file, offset, static_cast<std::int64_t>(bytes.size()),
                    bytes, limiter, progress, stop);
}

}  // namespace trov
