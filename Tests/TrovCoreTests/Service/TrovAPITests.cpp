/*
 * Checks what the service interface does by itself when an implementation supplies only a few
 * calls. A small conformer records the calls that reach it; the tests then use defaults and
 * shorter overloads and compare the record with the full call expected. Nothing here touches a
 * network.
 */
#include <gtest/gtest.h>

#include "Support/UnsupportedTrovAPI.hpp"
#include "TrovCore/Service/TrovAPI.hpp"

using namespace trov;

namespace {

// Over the fakes' base, answers the calls whose defaults and shorter forms
// are under test, and records what reaches it.
class BareConformer : public test::UnsupportedTrovAPI {
 public:
  // One line of text per call, in order, with flags added only when true, so a flag that is off
  // leaves no trace.
  std::vector<std::string> calls;
  std::optional<ShareRequest> shareAsked;

  // Overriding one overload hides the base's others of that name, so each override here is paired
  // with a using line that brings the shorter forms back.
  TrovShare createShare(const ShareRequest& request, std::stop_token) override {
    shareAsked = request;
    return TrovShare{.url = "https://s/x"};
  }
  using TrovAPI::createShare;
  TrovPage children(std::int64_t folder, const std::string& cursor, std::int64_t limit, bool ahead,
                    std::stop_token) override {
    calls.push_back("children " + std::to_string(folder) + " " + cursor + " " +
                    std::to_string(limit) + (ahead ? " ahead" : ""));
    return {};
  }
  using TrovAPI::children;
  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::stop_token) override {
    calls.push_back("begin " + path + " " + std::to_string(size) + " " + sha256 + " " +
                    std::to_string(mtime) + (replace ? " replace" : ""));
    return {BeginResult::Exists{}};
  }
  using TrovAPI::begin;
};

}  // namespace

TEST(TrovAPIDefaults, StandInForWhatAConformerLeavesOut) {
  BareConformer api;
  // Calls go through the interface type, so overloads are looked up there and not in the
  // conformer.
  TrovAPI& asAPI = api;
  std::stop_token none;

  EXPECT_EQ(asAPI.binned("Jobs/a", none), std::nullopt);
  EXPECT_EQ(asAPI.child(4, "a", none), (ChildAnswer{ChildAnswer::NoRoute{}}));
  // The longer begin drops its two extra arguments, 9 and "DCIM/a", and forwards the rest. The
  // record below shows this; std::to_string writes 1.5 as 1.500000.
  EXPECT_EQ(asAPI.begin("Jobs/a", 5, "ff", 1.5, true, 9, std::string("DCIM/a"), none),
            (BeginResult{BeginResult::Exists{}}));
  EXPECT_EQ(api.calls, (std::vector<std::string>{"begin Jobs/a 5 ff 1.500000 replace"}));
  try {
    asAPI.ingestBegin("Card", "Jobs", 3, 100, false, none);
    FAIL() << "ingestBegin succeeded";
  } catch (const TrovAPIError& e) {
    EXPECT_EQ(e, TrovAPIError::notConnected());
  }
  // Finishing an ingest does nothing by default, where beginning one throws.
  EXPECT_NO_THROW(asAPI.ingestFinish(9, {}, {}, {}, none));
}

TEST(TrovAPIDefaults, ShorterFormsForwardToTheConformer) {
  BareConformer api;
  std::stop_token none;

  // A bare list of paths, even an empty one, becomes a link share with no expiry and no message.
  api.createShare(std::vector<std::string>{}, none);
  EXPECT_EQ(api.shareAsked, (ShareRequest{{}, ShareAudience::link, std::nullopt, ""}));
  api.createShare(std::vector<std::string>{"a", "b"}, none);
  EXPECT_EQ(api.shareAsked->paths, (std::vector<std::string>{"a", "b"}));

  // Leaving out the ahead flag means false, so the record does not end in " ahead".
  api.children(12, "c9", 200, none);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"children 12 c9 200"}));
}
