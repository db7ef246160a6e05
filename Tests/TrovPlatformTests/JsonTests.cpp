/*
 * Pins down the exact behaviour of the JSON layer and of Uuid. Sample is a small record with its
 * own encodeJson and decodeJson; the strict tests send it through json::encode, json::dump,
 * json::parse and json::decode to fix which texts are accepted and what text is written. The date
 * tests cover ISO 8601 text and seconds counted from 2001, with the range limits of both. The Uuid
 * tests cover text form, ordering and random ids. No test depends on state left by another.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "Platform/Json.hpp"
#include "Platform/Uuid.hpp"

using namespace trov;

namespace {
struct Sample {
  std::string name;
  std::int64_t size = 0;
  std::optional<bool> flag;
  std::vector<int> chunks;
  bool operator==(const Sample&) const = default;
};

Json encodeJson(const Sample& s) {
  Json j = Json::object();
  json::put(j, "name", s.name);
  json::put(j, "size", s.size);
  json::put(j, "flag", s.flag);
  json::put(j, "chunks", s.chunks);
  return j;
}

// The unnamed std::type_identity argument selects the overload by result type, since functions
// cannot be overloaded on return type alone. The braces fill Sample in field order, so a new field
// needs its place here too.
Sample decodeJson(const Json& j, std::type_identity<Sample>) {
  return {json::required<std::string>(j, "name"), json::required<std::int64_t>(j, "size"),
          json::optional<bool>(j, "flag"), json::required<std::vector<int>>(j, "chunks")};
}
}  // namespace

TEST(StrictJson, DecodesAndRejectsAsWhole) {
  using namespace std::string_view_literals;
  struct Case {
    // A view carries its length, so the cases with a NUL byte inside reach the parser whole
    // instead of ending at that byte.
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"a","size":3,"chunks":[1,2]})", true},
      {R"({"name":"a","size":3,"chunks":[],"flag":null,"extra":{"x":1}})", true},
      {R"({"name":"a","size":3.0,"chunks":[]})", true},
      {R"({"name":"a","size":3.5,"chunks":[]})", false},
      {R"({"name":"a","size":"3","chunks":[]})", false},
      {R"({"name":"a","chunks":[]})", false},
      {R"({"name":"a","size":3,"chunks":[1,"2"]})", false},
      {R"({"name":"a","size":3,"chunks":[],"flag":1})", false},
      {R"({"name":null,"size":3,"chunks":[]})", false},
      {R"([1,2])", false},
      {R"({"name":"a","size":3,"chunks":[2147483648]})", false},
      // Too large for a double: the library's own range error must not leak.
      {R"({"name":"a","size":1e400,"chunks":[]})", false},
      {R"({"name":"a","size":3,"chunks":[],"x":-1e400})", false},
      // The whole text counts, also past a NUL byte.
      {"{\"name\":\"a\",\"size\":3,\"chunks\":[]}\0garbage"sv, false},
      {"{\"name\":\"a\",\"size\":3,\"chunks\":[]}\0"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_NO_THROW(json::decode<Sample>(json::parse(c.text)));
    } else {
      // Parsing sits inside the checked expression because some cases fail there and others only
      // in decoding; both must raise the same exception type.
      EXPECT_THROW(json::decode<Sample>(json::parse(c.text)), JsonDecodeError);
    }
  }
  EXPECT_THROW(json::parse("{not json"), JsonDecodeError);
}

TEST(StrictJson, WritesSortedCompactWithoutAbsentOptionals) {
  Sample s{"a/b", 7, std::nullopt, {3}};
  EXPECT_EQ(json::dump(json::encode(s)), R"({"chunks":[3],"name":"a/b","size":7})");
  // With true as the second argument a slash is written as \/, which still reads back as a plain
  // slash.
  EXPECT_EQ(json::dump(json::encode(s), true), R"({"chunks":[3],"name":"a\/b","size":7})");
  EXPECT_EQ(json::decode<Sample>(json::parse(json::dump(json::encode(s), true))), s);
}

TEST(StrictJson, RefusesToWriteNonFiniteNumbers) {
  EXPECT_THROW(json::encode(std::numeric_limits<double>::quiet_NaN()), JsonEncodeError);
  EXPECT_THROW(json::encode(-std::numeric_limits<double>::infinity()), JsonEncodeError);
  EXPECT_EQ(json::dump(json::encode(1.5)), "1.5");
}

TEST(JsonDates, Iso8601WholeSecondsInUtc) {
  using namespace std::chrono;
  const Date d = sys_days{year{2025} / March / 3} + 9h + 30min + 7s + 900ms;
  EXPECT_EQ(json::formatIso8601(d), "2025-03-03T09:30:07Z");
  // Formatting drops the 900 ms, so the parsed text can only equal the date floored to whole
  // seconds.
  EXPECT_EQ(json::parseIso8601("2025-03-03T09:30:07Z"), floor<seconds>(d));
  // 20:30:07 at offset +11:00 is 09:30:07 in UTC, the same instant as above.
  EXPECT_EQ(json::parseIso8601("2025-03-03T20:30:07+11:00"), floor<seconds>(d));
  for (const char* bad : {"2025-03-03T09:30:07.5Z", "2025-03-03 09:30:07Z", "2025-02-30T09:30:07Z",
                          "2025-03-03T09:30:07", "yesterday",
                          // Outside what the clock holds (about 1678 to 2262).
                          "0000-01-01T00:00:00Z", "1600-06-01T00:00:00Z", "2263-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(json::parseIso8601(bad)) << bad;
  }
  EXPECT_TRUE(json::parseIso8601("1700-01-01T00:00:00Z"));
  EXPECT_TRUE(json::parseIso8601("2262-01-01T00:00:00Z"));
}

TEST(JsonDates, ReferenceSecondsCountFrom2001) {
  using namespace std::chrono;
  const Date ref = sys_days{year{2001} / January / 1};
  EXPECT_DOUBLE_EQ(json::secondsSinceReferenceDate(ref + 90s), 90.0);
  EXPECT_EQ(json::decodeDate(Json(1.5), json::DateForm::referenceSeconds), ref + 1500ms);
  // 7,000,000,000 s is about 222 years, which lands near 1779 and still inside the clock's range.
  EXPECT_EQ(json::decodeDate(Json(-7.0e9), json::DateForm::referenceSeconds), ref - 7'000'000'000s);
  // 1e10 s is about 317 years and would end near 2318, past the 2262 limit. The larger values must
  // be refused too, not wrapped into some valid date.
  for (double bad : {4e18, -4e18, 1e10, -1e11, 1e308}) {
    EXPECT_THROW(json::decodeDate(Json(bad), json::DateForm::referenceSeconds), JsonDecodeError)
        << bad;
  }
}

TEST(UuidCoding, WritesUpperCaseReadsAnyCase) {
  const auto u = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->uuidString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  EXPECT_EQ(Uuid::parse(u->uuidString()), u);
  for (const char* bad :
       {"6ba7b8109dad11d180b400c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
        "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b81-09dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  EXPECT_NE(Uuid::random(), Uuid::random());
}

TEST(UuidCoding, IdsOrderByTheirBytesFirstToLast) {
  // Each byte position decides when those before it are equal, whatever
  // the bytes after it; equal ids are equal.
  for (std::size_t at = 0; at < 16; ++at) {
    std::array<std::uint8_t, 16> low{}, high{};
    low.fill(0xFF);
    high.fill(0x00);
    for (std::size_t i = 0; i < at; ++i) low[i] = high[i] = 0x5A;
    // 0x7F against 0x80 also catches a signed comparison, where 0x80 would be -128 and sort first.
    // The bytes after it work against the expected result, 0xFF in low and 0x00 in high, so
    // comparing from the wrong end fails.
    low[at] = 0x7F;
    high[at] = 0x80;
    EXPECT_LT(Uuid(low), Uuid(high)) << at;
    EXPECT_GT(Uuid(high), Uuid(low)) << at;
    EXPECT_NE(Uuid(low), Uuid(high)) << at;
    EXPECT_EQ(Uuid(low), Uuid(low)) << at;
    EXPECT_EQ(Uuid(low) <=> Uuid(low), std::strong_ordering::equal) << at;
  }
}

TEST(UuidCoding, IdsDrawnTogetherAreDistinctVersionFourIds) {
  // More than one draw's worth, so the second draw is checked too.
  const std::vector<Uuid> ids = Uuid::random(600);
  ASSERT_EQ(ids.size(), 600u);
  EXPECT_EQ(std::set<Uuid>(ids.begin(), ids.end()).size(), 600u);
  for (const Uuid& id : ids) {
    const std::string text = id.uuidString();
    // In the 36-character text, index 14 opens the third group and holds the version digit.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 opens the fourth group; the top two bits of that digit are 10, which leaves 8, 9, A
    // or B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
  }
  EXPECT_TRUE(Uuid::random(0).empty());
}
