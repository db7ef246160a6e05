/*
 * Checks how version text is parsed, ordered, hashed and printed. Parsing answers refused text
 * with an empty optional, which the helper turns into an exception so that the other tests can
 * compare values directly. Equality, order and hash go by the numbers, while the description keeps
 * the digits as they were written, without the white space around them.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "TrovCore/Update/TrovVersion.hpp"

using namespace trov;

namespace {

// Throws instead of reading an empty optional, so a mistyped literal fails its test with the text
// named.
TrovVersion v(std::string_view text) {
  auto parsed = TrovVersion::parse(text);
  if (!parsed) throw std::runtime_error("not a version: " + std::string(text));
  return *parsed;
}

}  // namespace

TEST(TrovVersion, ReadsOnlyOneToFourPiecesOfOneToNineDigits) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::int64_t>> parts;
  };
  const std::vector<Case> cases = {
      {"1", std::vector<std::int64_t>{1}},
      {"1.4", std::vector<std::int64_t>{1, 4}},
      {"1.2.3.4", std::vector<std::int64_t>{1, 2, 3, 4}},
      {"007.010", std::vector<std::int64_t>{7, 10}},
      {"999999999", std::vector<std::int64_t>{999'999'999}},
      {" \t2.3\n", std::vector<std::int64_t>{2, 3}},
      {"\u20032.3\u2028", std::vector<std::int64_t>{2, 3}},  // em space and line separator
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1234567890", std::nullopt},  // ten digits
      {"0000000001", std::nullopt},  // ten characters, small number
      {"1..2", std::nullopt},
      {".1", std::nullopt},
      {"1.", std::nullopt},
      {".", std::nullopt},
      {"1.a", std::nullopt},
      {"1.2b", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1. 2", std::nullopt},
      {"1,2", std::nullopt},
      {"\uFF11.2", std::nullopt},  // full-width digit one
      {"\u0661.2", std::nullopt},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    const auto parsed = TrovVersion::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.parts.has_value()) << "'" << c.text << "'";
    // A mismatch is already reported above; reading either side needs both to be there.
    if (parsed && c.parts) {
      EXPECT_EQ(parsed->parts(), *c.parts) << c.text;
    }
  }
  EXPECT_EQ(v(" 2.3\n").description(), "2.3");
  EXPECT_EQ(v("007.010").description(), "007.010");
}

TEST(TrovVersion, OrdersByNumbersWithMissingPartsAsZero) {
  // As text 1.10 would sort before 1.2; as numbers 10 is more than 2.
  EXPECT_LT(v("1.2"), v("1.10"));
  EXPECT_LT(v("1.2"), v("1.2.1"));
  EXPECT_FALSE(v("1.2") < v("1.2.0"));
  EXPECT_FALSE(v("1.2.0") < v("1.2"));
  EXPECT_EQ(v("1.4"), v("1.4.0"));
  EXPECT_EQ(v("1.02"), v("1.2"));
  EXPECT_EQ(v("007.010"), v("7.10"));
  EXPECT_GT(v("2"), v("1.9.9.9"));
  EXPECT_EQ(v("0"), v("0.0.0.0"));
  EXPECT_LE(v("1.4"), v("1.4.0"));
  EXPECT_GE(v("1.4"), v("1.4.0"));
  EXPECT_NE(v("1.4"), v("1.4.1"));
}

TEST(TrovVersion, EqualValuesHashAlike) {
  EXPECT_EQ(v("1.2").hash(), v("1.2.0").hash());
  EXPECT_EQ(v("0").hash(), v("0.0").hash());
  std::unordered_set<TrovVersion> set{v("1.2"), v("1.2.0.0"), v("1.3")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(TrovVersion, RunningOSHasThreeParts) {
  EXPECT_EQ(TrovVersion::runningOS().parts().size(), 3u);
}
