/*
 * Holds the fallback bodies for operations an implementer may leave out, and the short overloads
 * that fill in arguments and call the full ones. Most fallbacks answer as if there were nothing to
 * report, while ingestBegin throws. The begin and putChunk fallbacks drop what the plainer form
 * cannot carry and call the implementer's own overload.
 */
#include "TrovCore/Service/TrovAPI.hpp"

namespace trov {

void TrovAPI::sendDiagnostics(const DiagnosticsReport&, std::stop_token) {}

std::optional<BinnedItem> TrovAPI::binned(const std::string&, std::stop_token) {
  return std::nullopt;
}

ChildAnswer TrovAPI::child(std::int64_t, const std::string&, std::stop_token) {
  return {ChildAnswer::NoRoute{}};
}

BeginResult TrovAPI::begin(const std::string& path, std::int64_t size, const std::string& sha256,
                           double mtime, bool replace, std::optional<std::int64_t>,
                           const std::optional<std::string>&, std::stop_token stop) {
  // Without the two unnamed arguments the call resolves to the pure virtual begin, not back to
  // this one.
  return begin(path, size, sha256, mtime, replace, stop);
}

void TrovAPI::putChunk(const std::string& uploadID, std::int64_t index,
                       const std::filesystem::path& file, std::int64_t offset,
                       std::span<const std::byte> bytes, TokenBucket* limiter,
                       const ChunkProgress& progress, std::stop_token stop) {
  // Only the count of the bytes is passed on: 4096 bytes at offset 8192 become the range 8192 to
  // 12287 of the file, which must therefore still be there.
  putChunk(uploadID, index, file, offset, static_cast<std::int64_t>(bytes.size()), limiter,
           progress, stop);
}

IngestStart TrovAPI::ingestBegin(const std::string&, const std::string&, std::int64_t, std::int64_t,
                                 bool, std::stop_token) {
  throw TrovAPIError::notConnected();
}

void TrovAPI::ingestFinish(std::int64_t, const std::vector<IngestFile>&,
                           const std::vector<std::string>&, const std::vector<IngestFile>&,
                           std::stop_token) {}

TrovShare TrovAPI::createShare(const std::vector<std::string>& paths, std::stop_token stop) {
  return createShare(ShareRequest{paths, ShareAudience::link, std::nullopt, ""}, stop);
}

TrovPage TrovAPI::children(std::int64_t folder, const std::string& cursor, std::int64_t limit,
                           std::stop_token stop) {
  return children(folder, cursor, limit, false, stop);
}

}  // namespace trov
