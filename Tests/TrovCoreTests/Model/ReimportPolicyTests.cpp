/*
 * Checks when a reimport is wanted. Being asked wins over the other rules; otherwise the version
 * must be non-empty and differ from the last one, and the last reimport must be absent, an hour
 * old or in the future.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/ReimportPolicy.hpp"

using namespace trov;
using namespace std::chrono;

TEST(ReimportPolicy, AtMostOnceAnHourUnlessAsked) {
  // A fixed now makes the ages exact: 3599 s is still within the hour, 3600 s is not.
  const Date now{seconds(1'700'000'000)};
  struct Case {
    const char* thisVersion;
    std::optional<std::string_view> lastVersion;
    std::optional<Date> lastReimport;
    bool asked;
    bool wanted;
  };
  const Case cases[] = {
      {"1.4", "1.4", now - 10s, true, true},  // the person asked
      {"", std::nullopt, std::nullopt, true, true},
      {"1.5", "1.4", now - 3599s, false, false},  // within the hour
      {"1.5", "1.4", now - 3600s, false, true},
      {"1.5", "1.4", now, false, false},          // just now
      {"1.5", "1.4", now + 60s, false, true},     // a clock that went back holds nothing back
      {"1.4", "1.4", now - 7200s, false, false},  // same version
      {"", "1.4", std::nullopt, false, false},
      {"", std::nullopt, std::nullopt, false, false},
      {"1.4", std::nullopt, std::nullopt, false, true},
      {"1.4", "1.4.0", std::nullopt, false, true},  // compared as text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReimportPolicy::wanted(c.thisVersion, c.lastVersion, c.lastReimport, now, c.asked),
              c.wanted)
        << c.thisVersion << " after " << c.lastVersion.value_or("(none)");
  }
}
