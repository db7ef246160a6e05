/*
 * Declares a concrete base that tests derive from, overriding just the calls they exercise and
 * inheriting a throwing body for the others. Each declaration is marked override, so a changed
 * signature in TrovAPI breaks the build here instead of leaving a stale method behind. Where a
 * using-declaration follows an override, it brings back the base's overloads of that name, which
 * the override would otherwise hide from callers holding this type.
 */
#pragma once

#include "TrovCore/Service/TrovAPI.hpp"

namespace trov::test {

// The base of the fakes: every call without a default in TrovAPI fails with
// notConnected, the answer the client gives when it cannot serve a call. A
// fake overrides only what its tests use, so a new call of TrovAPI is added
// here once.
class UnsupportedTrovAPI : public TrovAPI {
 public:
  WhoAmI whoami(std::stop_token) override;
  DeviceClaim claim(const std::string&, const std::string&, std::stop_token) override;
  DeviceBegin beginDeviceSignIn(const std::string&, std::stop_token) override;
  DevicePoll pollDeviceSignIn(const std::string&, std::stop_token) override;
  std::vector<TrovFolder> folders(const std::string&, std::stop_token) override;
  std::vector<std::string> tags(std::stop_token) override;
  std::int64_t tagFiles(const std::vector<std::string>&, const std::vector<std::string>&,
                        std::stop_token) override;
  // A fake that overrides createShare hides the inherited overloads again and needs its own
  // using-declaration if the test calls them on the fake directly. The same goes for children,
  // begin and putChunk.
  TrovShare createShare(const ShareRequest&, std::stop_token) override;
  using TrovAPI::createShare;
  bool sharesSupported(std::stop_token) override;
  std::vector<TrovJob> findJobs(const std::string&, std::stop_token) override;
  std::int64_t fileAgainstJob(const std::vector<std::string>&, std::int64_t,
                              std::stop_token) override;
  std::string createFolder(const std::string&, std::stop_token) override;
  // Both forms of item are declared here, so neither hides the other.
  TrovItem item(std::int64_t, std::stop_token) override;
  TrovItem item(const std::string&, std::stop_token) override;
  TrovPage children(std::int64_t, const std::string&, std::int64_t, bool, std::stop_token) override;
  using TrovAPI::children;
  TrovChanges changes(std::int64_t, const std::optional<std::string>&, std::int64_t,
                      std::stop_token) override;
  // Unlike the other calls, this one takes no stop token.
  std::shared_ptr<TrovDownload> download(std::int64_t, const std::filesystem::path&) override;
  std::string rename(const std::string&, const std::string&, std::stop_token) override;
  std::string move(const std::string&, const std::string&, std::stop_token) override;
  std::string bin(const std::string&, std::stop_token) override;
  BeginResult begin(const std::string&, std::int64_t, const std::string&, double, bool,
                    std::stop_token) override;
  using TrovAPI::begin;
  void putChunk(const std::string&, std::int64_t, const std::filesystem::path&, std::int64_t,
                std::int64_t, TokenBucket*, const ChunkProgress&, std::stop_token) override;
  using TrovAPI::putChunk;
  std::string finish(const std::string&, std::stop_token) override;
  UploadStatus status(const std::string&, std::stop_token) override;
  void cancel(const std::string&, std::stop_token) override;
};

}  // namespace trov::test
