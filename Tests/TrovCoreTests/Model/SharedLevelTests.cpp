/*
 * Pins when a shared level counts as fresh and how it is kept in level.json: the file's mode, its
 * numeric date, and the forms that read turns down. The store test works through one folder, so
 * each write or bad text replaces what the step before it left there.
 */
#include <gtest/gtest.h>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/SharedLevel.hpp"

using namespace trov;
using namespace std::chrono_literals;

TEST(SharedLevel, FreshForSixHundredSeconds) {
  const Date at{std::chrono::seconds{1'700'000'000}};
  const SharedLevel level{5, true, at};
  EXPECT_TRUE(level.isFresh(at));
  EXPECT_TRUE(level.isFresh(at + 599900ms));
  // The window is half open: 599.9 s still counts, exactly 600 s does not, and neither does a
  // stamp one second ahead of the clock.
  EXPECT_FALSE(level.isFresh(at + 600s));
  EXPECT_FALSE(level.isFresh(at - 1s));
}

TEST(SharedLevelStore, RoundTripsAndRefusesOtherForms) {
  test::TempDir dir;
  const auto folder = dir / "group";
  const SharedLevel level{5, true, Date{std::chrono::seconds{1'700'000'000}} + 250ms};
  ASSERT_TRUE(SharedLevelStore::write(level, folder));
  EXPECT_EQ(SharedLevelStore::read(folder), level);
  EXPECT_EQ(test::modeOf(folder / "level.json"), 0600u);

  // "at" is seconds since 2001, not ISO text.
  const auto json = json::parse(*readFile(folder / "level.json"));
  EXPECT_TRUE(json["at"].is_number());
  EXPECT_DOUBLE_EQ(json["at"].get<double>(), 1'700'000'000.25 - 978'307'200);

  // One missing field or wrong type refuses the whole file. 4e18 seconds overflows a 64-bit count
  // of nanoseconds, and 1e400 overflows a double.
  for (const char* bad :
       {R"({"level":5,"jobNumbers":true,"at":"2023-11-14T22:13:20Z"})",
        R"({"level":5,"at":721692800})", "{", R"({"level":"5","jobNumbers":true,"at":1})",
        R"({"level":5,"jobNumbers":true,"at":4e18})",
        R"({"level":5,"jobNumbers":true,"at":1e400})"}) {
    dir.write("group/level.json", bad);
    EXPECT_EQ(SharedLevelStore::read(folder), std::nullopt) << bad;
  }
  // Every nanosecond comes back, on either side of 2001.
  for (const auto ns : {std::int64_t{1'750'000'000'123'456'789},
                        std::int64_t{978'307'199'999'999'999}, std::int64_t{-1}}) {
    const SharedLevel exact{2, false, Date{std::chrono::nanoseconds{ns}}};
    ASSERT_TRUE(SharedLevelStore::write(exact, folder));
    EXPECT_EQ(SharedLevelStore::read(folder), exact) << ns;
  }
  // The last value written was -1 ns since 1970. These 18 digits are more than a double can hold.
  EXPECT_EQ(*readFile(folder / "level.json"),
            R"({"at":-978307200.000000001,"jobNumbers":false,"level":2})");

  SharedLevelStore::clear(folder);
  EXPECT_FALSE(std::filesystem::exists(folder / "level.json"));

  EXPECT_FALSE(SharedLevelStore::write(level, std::nullopt));
  EXPECT_EQ(SharedLevelStore::read(std::nullopt), std::nullopt);
}
