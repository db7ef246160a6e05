/*
 * Checks the texts shown for a pending drop and its source. The title is set at construction,
 * while summary follows the public fields, which the second test changes step by step on one
 * object, so the order of its lines matters.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/PendingDrop.hpp"

namespace fs = std::filesystem;

using namespace trov;

TEST(PendingDrop, TitleFromTheSuggestionOrTheItems) {
  const auto drop = [](std::vector<fs::path> paths,
                       std::optional<std::string> title = std::nullopt) {
    return PendingDrop(Uuid::random(), std::move(paths), DropSource::window(), std::move(title),
                       false, false);
  };
  EXPECT_EQ(drop({"/home/ann/Shoot/a.mov"}).suggestedTitle, "a.mov");
  // std::filesystem gives an empty filename for a path ending in a slash, so the title has to come
  // from the folder before it.
  EXPECT_EQ(drop({"/home/ann/Shoot/"}).suggestedTitle, "Shoot");
  EXPECT_EQ(drop({"/a", "/b"}).suggestedTitle, "2 items");
  EXPECT_EQ(drop({}).suggestedTitle, "0 items");
  // An empty suggestion is still used as given; only nullopt falls back to the paths.
  EXPECT_EQ(drop({"/a"}, "").suggestedTitle, "");
  EXPECT_EQ(drop({"/a", "/b"}, "Job 12").suggestedTitle, "Job 12");
}

TEST(PendingDrop, SummaryWhileCountingAndAfter) {
  PendingDrop drop(Uuid::random(), {"/a"}, DropSource::menu(), std::nullopt, false, false);
  EXPECT_EQ(drop.summary(), "Counting");
  drop.settling = true;
  EXPECT_EQ(drop.summary(), "Counting, the disk is still settling");
  drop.fileCount = 3;
  EXPECT_EQ(drop.summary(), "Counting, the disk is still settling");  // bytes still absent
  // Now both counts are known, so the summary shows them although settling is still true.
  drop.totalBytes = 1'200'000'000;
  EXPECT_EQ(drop.summary(), "3 files \u00B7 1.2 GB");
  drop.fileCount = 1;
  drop.totalBytes = 1;
  EXPECT_EQ(drop.summary(), "1 file \u00B7 1 byte");
  // No files outweighs the byte total, which is still 1 here.
  drop.fileCount = 0;
  EXPECT_EQ(drop.summary(), "Nothing to send");
}

TEST(DropSource, Phrases) {
  EXPECT_EQ(DropSource::window().describe(), "dropped on the window");
  EXPECT_EQ(DropSource::dock().describe(), "dropped on Trov's icon");
  EXPECT_EQ(DropSource::services().describe(), "added from the file manager's menu");
  EXPECT_EQ(DropSource::menu().describe(), "added from the app");
  EXPECT_EQ(DropSource::volume("My Card", true).describe(), "from the card \"My Card\"");
  EXPECT_EQ(DropSource::volume("My Card", false).describe(), "from the disk \"My Card\"");
  EXPECT_TRUE(DropSource::volume("x", false).isVolume());
  for (const auto& s :
       {DropSource::window(), DropSource::dock(), DropSource::services(), DropSource::menu()}) {
    EXPECT_FALSE(s.isVolume());
  }
  // The card or disk flag is part of equality, even when the names match.
  EXPECT_NE(DropSource::volume("x", false), DropSource::volume("x", true));
}
