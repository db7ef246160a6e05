/*
 * Answers each call defined here by throwing TrovAPIError::notConnected() before looking at an
 * argument. No state is kept, so the order and number of calls make no difference. A stop token
 * that is already stopped changes nothing either: the caller sees notConnected, not a
 * cancellation. The throw also stands in for a return value, which is why the result types need no
 * placeholder.
 */
#include "Support/UnsupportedTrovAPI.hpp"

namespace trov::test {

WhoAmI UnsupportedTrovAPI::whoami(std::stop_token) {
  throw TrovAPIError::notConnected();
}
DeviceClaim UnsupportedTrovAPI::claim(const std::string&, const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
DeviceBegin UnsupportedTrovAPI::beginDeviceSignIn(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
DevicePoll UnsupportedTrovAPI::pollDeviceSignIn(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::vector<TrovFolder> UnsupportedTrovAPI::folders(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
// An empty list would look like a successful answer; the throw keeps a test from passing on a call
// its fake did not provide.
std::vector<std::string> UnsupportedTrovAPI::tags(std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::int64_t UnsupportedTrovAPI::tagFiles(const std::vector<std::string>&,
                                          const std::vector<std::string>&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
TrovShare UnsupportedTrovAPI::createShare(const ShareRequest&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
// Throws instead of answering false, so code that asks this first takes its error path, not its
// "no shares" path.
bool UnsupportedTrovAPI::sharesSupported(std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::vector<TrovJob> UnsupportedTrovAPI::findJobs(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::int64_t UnsupportedTrovAPI::fileAgainstJob(const std::vector<std::string>&, std::int64_t,
                                                std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::string UnsupportedTrovAPI::createFolder(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
TrovItem UnsupportedTrovAPI::item(std::int64_t, std::stop_token) {
  throw TrovAPIError::notConnected();
}
// Separate from the overload that takes a number: a fake that overrides one of the two still fails
// on the other.
TrovItem UnsupportedTrovAPI::item(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
TrovPage UnsupportedTrovAPI::children(std::int64_t, const std::string&, std::int64_t, bool,
                                      std::stop_token) {
  throw TrovAPIError::notConnected();
}
TrovChanges UnsupportedTrovAPI::changes(std::int64_t, const std::optional<std::string>&,
                                        std::int64_t, std::stop_token) {
  throw TrovAPIError::notConnected();
}
// Fails in the call itself, so the caller gets no download object to wait on or cancel.
std::shared_ptr<TrovDownload> UnsupportedTrovAPI::download(std::int64_t,
                                                           const std::filesystem::path&) {
  throw TrovAPIError::notConnected();
}
std::string UnsupportedTrovAPI::rename(const std::string&, const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::string UnsupportedTrovAPI::move(const std::string&, const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::string UnsupportedTrovAPI::bin(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}

BeginResult UnsupportedTrovAPI::begin(const std::string&, std::int64_t, const std::string&, double,
                                      bool, std::stop_token) {
  throw TrovAPIError::notConnected();
}
// The file is not opened, the bucket is not drawn on and the progress callback is not run, so a
// test sees no partial progress before the failure.
void UnsupportedTrovAPI::putChunk(const std::string&, std::int64_t, const std::filesystem::path&,
                                  std::int64_t, std::int64_t, TokenBucket*, const ChunkProgress&,
                                  std::stop_token) {
  throw TrovAPIError::notConnected();
}
std::string UnsupportedTrovAPI::finish(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
UploadStatus UnsupportedTrovAPI::status(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}
// Cancelling throws as well, so a fake for code that cancels an upload while cleaning up has to
// override this.
void UnsupportedTrovAPI::cancel(const std::string&, std::stop_token) {
  throw TrovAPIError::notConnected();
}

}  // namespace trov::test
