#include <gtest/gtest.h>

#include "TrovCore/Service/TrovAPI.hpp"

using namespace trov;

namespace {

// Implements only what has no default, and records what reaches it.
class BareConformer : public TrovAPI {
 public:
  std::vector<std::string> calls;
  std::optional<ShareRequest> shareAsked;

  WhoAmI whoami(std::stop_token) override { return {}; }
  DeviceClaim claim(const std::string&, const std::string&, std::stop_token) override { return {}; }
  DeviceBegin beginDeviceSignIn(const std::string&, std::stop_token) override { return {}; }
  DevicePoll pollDeviceSignIn(const std::string&, std::stop_token) override {
    return {DevicePoll::Pending{}};
  }
  std::vector<TrovFolder> folders(const std::string&, std::stop_token) override { return {}; }
  std::vector<std::string> tags(std::stop_token) override { return {}; }
  std::int64_t tagFiles(const std::vector<std::string>&, const std::vector<std::string>&,
                        std::stop_token) override {
    return 0;
  }
  TrovShare createShare(const ShareRequest& request, std::stop_token) override {
    shareAsked = request;
    return TrovShare{.url = "https://s/x"};
  }
  using TrovAPI::createShare;
  bool sharesSupported(std::stop_token) override { return true; }
  std::vector<TrovJob> findJobs(const std::string&, std::stop_token) override { return {}; }
  std::int64_t fileAgainstJob(const std::vector<std::string>&, std::int64_t,
                              std::stop_token) override {
    return 0;
  }
  std::string createFolder(const std::string& path, std::stop_token) override { return path; }
  TrovItem item(std::int64_t id, std::stop_token) override { return TrovItem{.id = id}; }
  TrovItem item(const std::string&, std::stop_token) override { return {}; }
  TrovPage children(std::int64_t folder, const std::string& cursor, std::int64_t limit, bool ahead,
                    std::stop_token) override {
    calls.push_back("children " + std::to_string(folder) + " " + cursor + " " +
                    std::to_string(limit) + (ahead ? " ahead" : ""));
    return {};
  }
  using TrovAPI::children;
  TrovChanges changes(std::int64_t, const std::optional<std::string>&, std::int64_t,
                      std::stop_token) override {
    return {};
  }
  std::shared_ptr<TrovDownload> download(std::int64_t, const std::filesystem::path&) override {
    return nullptr;
  }
  std::string rename(const std::string& path, const std::string&, std::stop_token) override {
    return path;
  }
  std::string move(const std::string& path, const std::string&, std::stop_token) override {
    return path;
  }
  std::string bin(const std::string&, std::stop_token) override { return ""; }
  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::stop_token) override {
    calls.push_back("begin " + path + " " + std::to_string(size) + " " + sha256 + " " +
                    std::to_string(mtime) + (replace ? " replace" : ""));
    return {BeginResult::Exists{}};
  }
  using TrovAPI::begin;
  void putChunk(const std::string&, std::int64_t, const std::filesystem::path&, std::int64_t,
                std::int64_t, TokenBucket*, const ChunkProgress&, std::stop_token) override {}
  std::string finish(const std::string&, std::stop_token) override { return ""; }
  UploadStatus status(const std::string&, std::stop_token) override {
    return UploadStatus{.state = UploadStatus::State::done};
  }
  void cancel(const std::string&, std::stop_token) override {}
};

}  // namespace

TEST(TrovAPIDefaults, StandInForWhatAConformerLeavesOut) {
  BareConformer api;
  TrovAPI& asAPI = api;
  std::stop_token none;

  EXPECT_EQ(asAPI.binned("Jobs/a", none), std::nullopt);
  EXPECT_EQ(asAPI.child(4, "a", none), (ChildAnswer{ChildAnswer::NoRoute{}}));
  EXPECT_EQ(asAPI.begin("Jobs/a", 5, "ff", 1.5, true, 9, std::string("DCIM/a"), none),
            (BeginResult{BeginResult::Exists{}}));
  EXPECT_EQ(api.calls, (std::vector<std::string>{"begin Jobs/a 5 ff 1.500000 replace"}));
  try {
    asAPI.ingestBegin("Card", "Jobs", 3, 100, false, none);
    FAIL() << "ingestBegin succeeded";
  } catch (const TrovAPIError& e) {
    EXPECT_EQ(e, TrovAPIError::notConnected());
  }
  EXPECT_NO_THROW(asAPI.ingestFinish(9, {}, {}, {}, none));
}

TEST(TrovAPIDefaults, ShorterFormsForwardToTheConformer) {
  BareConformer api;
  std::stop_token none;

  api.createShare(std::vector<std::string>{}, none);
  EXPECT_EQ(api.shareAsked, (ShareRequest{{}, ShareAudience::link, std::nullopt, ""}));
  api.createShare(std::vector<std::string>{"a", "b"}, none);
  EXPECT_EQ(api.shareAsked->paths, (std::vector<std::string>{"a", "b"}));

  api.children(12, "c9", 200, none);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"children 12 c9 200"}));
}
