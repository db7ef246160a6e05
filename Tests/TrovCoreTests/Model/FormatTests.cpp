/*
 * Checks the texts shown for sizes, rates, times left, percentages, counts and dates. Most of the
 * tables sit on the edges where a unit changes or a value rounds, because the unit is picked from
 * the raw value first and rounding comes after. They also fix what comes out for negative,
 * infinite and not-a-number input. The last test shows that the process locale does not leak into
 * the decimals.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "Platform/DateFormat.hpp"
#include "TrovCore/Model/Format.hpp"

using namespace trov;
using namespace std::chrono;

namespace {
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Format, BytesInDecimalUnitsChosenBeforeRounding) {
  // 999,999 is below a million, so it stays in KB, and 999.999 then rounds to 1000 KB and not 1
  // MB. KB and MB have no decimals, GB and TB have one. Negative values stay in bytes, and the
  // singular is for exactly 1.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {-5, "-5 bytes"},
      {-1, "-1 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {2500, "2 KB"},  // exact half rounds to even
      {999'999, "1000 KB"},
      {1'000'000, "1 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'500'000'000, "1.5 GB"},
      {1'250'000'000, "1.2 GB"},  // 1.25 is exact: half to even
      {2'000'000'000'000, "2.0 TB"},
      {std::numeric_limits<std::int64_t>::max(), "9223372.0 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(Format::bytes(n), text) << n;
}

TEST(Format, Rates) {
  // Zero and negative rates give no text, while 0.4 is a rate and rounds to 0 B/s. Comparisons
  // with NaN are false, so it ends up in the smallest unit; infinity gets the largest.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, ""},
      {-3, ""},
      {999, "999 B/s"},
      {0.4, "0 B/s"},
      {1000, "1 KB/s"},
      {999'499, "999 KB/s"},
      {1'234'567, "1.2 MB/s"},
      {12.5e6, "12.5 MB/s"},
      {2.5e9, "2.5 GB/s"},
      {notANumber, "nan B/s"},
      {inf, "inf GB/s"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(Format::rate(v), text) << v;
}

TEST(Format, TimeLeft) {
  // Seconds are used below 60 before rounding, so 59.5 reads 60 s. From there minutes are rounded
  // first: 3,570 s are 59.5 min, which becomes 60 and so 1 h. From a day up minutes are not shown:
  // 174,599 s round to 2,910 min, two days and 30 min, giving 2 d. The result for 1e30 is what a
  // minute count held at the largest int64 gives when divided by 1,440.
  const std::vector<std::pair<double, std::string>> cases = {
      {-1, ""},
      {inf, ""},
      {notANumber, ""},
      {0, "a moment"},
      {4.9, "a moment"},
      {5, "5 s"},
      {29.5, "30 s"},
      {59.4, "59 s"},
      {59.5, "60 s"},
      {60, "1 min"},
      {89, "1 min"},
      {90, "2 min"},
      {3540, "59 min"},
      {3570, "1 h"},
      {3600, "1 h"},
      {3660, "1 h 1 min"},
      {5400, "1 h 30 min"},
      {86'369, "23 h 59 min"},
      {86'400, "1 d"},
      {89'999, "1 d 1 h"},
      {90'000, "1 d 1 h"},
      {172'800 + 1799, "2 d"},
      {1e30, "6405119470038038 d 18 h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(Format::timeLeft(s), text) << s;
}

TEST(Format, PercentNeverRoundsUp) {
  // The fraction is cut, not rounded, so 0.999 reads 99% and 100% is kept for finished work.
  // Values outside 0 to 1 are clamped, and NaN reads 100%.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0%"},     {0.5, "50%"}, {0.999, "99%"},       {0.0099, "0%"}, {1, "100%"},
      {1.7, "100%"}, {-0.2, "0%"}, {notANumber, "100%"}, {-inf, "0%"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(Format::percent(f), text) << f;
}

TEST(Format, CountsNumbersAndClocks) {
  EXPECT_EQ(Format::count(1, "file"), "1 file");
  EXPECT_EQ(Format::count(0, "file"), "0 files");
  EXPECT_EQ(Format::count(-1, "file"), "-1 files");
  EXPECT_EQ(Format::count(12'345, "file"), "12,345 files");
  // The third argument gives an irregular plural; without it an s is added.
  EXPECT_EQ(Format::count(2, "copy", "copies"), "2 copies");
  EXPECT_EQ(Format::count(1, "copy", "copies"), "1 copy");
  EXPECT_EQ(Format::number(1'234'567), "1,234,567");
  EXPECT_EQ(Format::number(-1'234), "-1,234");
  EXPECT_EQ(Format::number(999), "999");
  // The smallest int64 has no positive counterpart, so grouping digits by negating the value first
  // would overflow.
  EXPECT_EQ(Format::number(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(Format::clock(0), "00:00");
  // The argument is in minutes: 545 = 9 x 60 + 5. Hours do not wrap at 24, so 1,500 gives 25:00.
  EXPECT_EQ(Format::clock(545), "09:05");
  EXPECT_EQ(Format::clock(1439), "23:59");
  EXPECT_EQ(Format::clock(1500), "25:00");
}

TEST(Format, DatesInAustralianEnglish) {
  // 3 March 2025, 14:05:09 in Sydney (+11:00).
  const Date d = sys_days{year{2025} / March / 3} + 3h + 5min + 9s;
  EXPECT_EQ(Format::date(d, "Australia/Sydney"), "3 Mar 2025, 14:05");
  EXPECT_EQ(Format::time(d, "Australia/Sydney"), "14:05");
  EXPECT_EQ(Format::date(d, "UTC"), "3 Mar 2025, 03:05");
  // ICU's en_AU month names, not the C library's.
  EXPECT_EQ(Format::date(sys_days{year{2025} / September / 14}, "UTC"), "14 Sept 2025, 00:00");
  EXPECT_EQ(Format::date(sys_days{year{2025} / June / 1} + 23h + 59min, "UTC"),
            "1 June 2025, 23:59");
  // Without a zone: the machine's.
  EXPECT_EQ(Format::date(d), formatDate(d, "d MMM yyyy, HH:mm"));
  EXPECT_EQ(Format::time(d), formatDate(d, "HH:mm"));
}

TEST(Format, IgnoresTheProcessLocale) {
  // A GUI toolkit sets the process locale from the environment; decimals must
  // still come out with a full stop.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // German writes decimals with a comma. Where that locale is not installed, C.UTF-8 takes its
  // place so the test can still run.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "C.UTF-8");
  EXPECT_EQ(Format::bytes(1'500'000'000), "1.5 GB");
  EXPECT_EQ(Format::rate(1'234'567), "1.2 MB/s");
  // The locale belongs to the whole process, so later tests need it put back. The name was copied
  // because setlocale may overwrite the string it returned.
  std::setlocale(LC_ALL, before.c_str());
}
