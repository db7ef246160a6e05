// A catch-up position the enumerator makes, against the local trov service.
#include <gtest/gtest.h>

#include "Support/FileProviderHost.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovProvider/TrovEnumerator.hpp"

namespace trov {
namespace {

TEST(CatchUpAgainstTheService, APlaceholderAnchorReadsTheFeedFromItsMoment) {
  test::LocalTrovService trov;
  test::TempDir group;
  auto api = std::make_shared<HTTPTrovAPI>(
      trov.baseURL(), [token = trov.token()] { return std::optional(token); },
      std::make_shared<LANRouter>(), "Finder");
  api->createFolder("Jobs/Fresh", {});

  test::FileProviderHost host;
  TrovEnumerator feed(
      api, ItemIdentity(0), 0, [] { return 4; }, 500, false, [] { return TrovEnumerator::Shown(); },
      [] { return false; }, nullptr, trov.baseURL(),
      {&SystemClock::shared(), &SystemClock::shared(), group.path(), {}});
  auto names = [](const FileProviderItems& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->filename());
    return out;
  };

  // 600 s looked back from 600: the feed from 1970 on holds the new folder.
  const auto fromTheStart = host.changes(feed, TrovEnumerator::anchor("pending:600"));
  ASSERT_FALSE(fromTheStart.error) << fromTheStart.error->code();
  const auto all = names(fromTheStart.updated);
  EXPECT_NE(std::find(all.begin(), all.end(), "Fresh"), all.end());
  ASSERT_TRUE(fromTheStart.anchor);

  // A moment a day from now: nothing has happened since.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto later =
      host.changes(feed, TrovEnumerator::anchor("pending:" + std::to_string(now + 86'400)));
  ASSERT_FALSE(later.error) << later.error->code();
  EXPECT_TRUE(later.updated.empty());
  EXPECT_TRUE(later.deleted.empty());

  // The service's own cursor from the first answer goes on from there.
  api->createFolder("Jobs/Fresher", {});
  const auto next = host.changes(feed, *fromTheStart.anchor);
  EXPECT_EQ(names(next.updated), (std::vector<std::string>{"Fresher"}));
}

}  // namespace
}  // namespace trov
