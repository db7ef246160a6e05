/*
 * Covers the offer made when a disk is plugged in and what happens when a notification is
 * answered. offerDisk() asks the rig for the volume's capacity, turns it into a sentence and posts
 * it with the path and name attached; answerNotification() later reads those back to tell a disk
 * offer from other notices.
 */
#include <gtest/gtest.h>

#include "DropRig.hpp"
#include "TrovApp/App/NotificationAnswer.hpp"

using namespace trov;

TEST(AppModelDisks, APluggedDiskIsOfferedWithItsUsedSpaceAndNoSound) {
  struct Case {
    const char* name;
    std::optional<VolumeCapacity> capacity;
    std::string body;
  };
  // Used space is the first number less the second: 64,000,000,000 - 51,700,000,000 =
  // 12,300,000,000, told as 12.3 GB, and 1000 - 999 = 1 gives the singular "byte". With nothing
  // used, or no capacity to read, the amount is left out and the question stands alone.
  const Case cases[] = {
      {"12.3 GB used", VolumeCapacity{64'000'000'000, 51'700'000'000},
       "12.3 GB on it. Put it in the trov?"},
      {"one byte used", VolumeCapacity{1000, 999}, "1 byte on it. Put it in the trov?"},
      {"empty", VolumeCapacity{64'000'000'000, 64'000'000'000}, "Put it in the trov?"},
      {"unreadable", std::nullopt, "Put it in the trov?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DropRig rig;
    std::vector<std::filesystem::path> asked;
    rig.volumeCapacityOf = [&](const std::filesystem::path& path) {
      asked.push_back(path);
      return c.capacity;
    };
    auto& model = rig.start();
    model.drops().offerDisk("/media/sam/CARD", "CARD");
    EXPECT_EQ(asked, std::vector<std::filesystem::path>{"/media/sam/CARD"});
    ASSERT_EQ(rig.notifier.posted.size(), 1u);
    const auto& n = rig.notifier.posted[0];
    EXPECT_EQ(n.title, "CARD is plugged in");
    EXPECT_EQ(n.body, c.body);
    EXPECT_FALSE(n.sound);
    EXPECT_EQ(n.id.rfind("disk-", 0), 0u);
    EXPECT_EQ(n.userInfo, (std::map<std::string, std::string>{{"volumePath", "/media/sam/CARD"},
                                                              {"volumeName", "CARD"}}));
  }
}

TEST(AppModelDisks, AnsweringANotificationBringsSettingsForwardUnlessItOffersADisk) {
  test::DropRig rig;
  auto& model = rig.start();
  model.notify("Share link copied", "Link copied.", "share-", {}, true);
  // Answers go through the same function the last lines call directly. The numbers passed to
  // answer() are positions in the order of posting.
  rig.notifier.onAnswer = [&](const NotificationAnswer& answer) {
    answerNotification(&model, answer);
  };
  rig.notifier.answer(0);
  EXPECT_EQ(rig.windows.settingsOpened, 1);
  // A disk that is gone by now: nothing.
  model.drops().offerDisk((rig.home / "gone").string(), "GONE");
  rig.notifier.answer(1);
  EXPECT_EQ(rig.windows.settingsOpened, 1);
  // Without a model the answer is dropped without a crash.
  answerNotification(nullptr, {"share-1", {}});
  EXPECT_EQ(rig.windows.settingsOpened, 1);
}
