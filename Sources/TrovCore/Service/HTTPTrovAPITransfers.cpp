// Stand-ins for the chunk upload and the download, which are built on their
// own; until then both refuse at once.

#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov {

void HTTPTrovAPI::putChunk(const std::string&, std::int64_t, const std::filesystem::path&,
                           std::int64_t, std::int64_t, TokenBucket*, const ChunkProgress&,
                           std::stop_token) {
  throw TrovAPIError::transport("Sending file bytes is not available in this build.");
}

std::shared_ptr<TrovDownload> HTTPTrovAPI::download(std::int64_t, const std::filesystem::path&) {
  throw TrovAPIError::transport("Downloads are not available in this build.");
}

}  // namespace trov
