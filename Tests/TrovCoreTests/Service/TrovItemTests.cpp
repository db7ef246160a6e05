/*
 * Pins how items, page listings and change feeds are read from JSON, and what an item gives back
 * as a child path and as version strings. Inputs are raw JSON texts, and most results are compared
 * as whole records, so a lost field or a wrong fallback shows up as an inequality. Pages can hold
 * further pages keyed by decimal numbers, and the keys kept there agree with what the decimal
 * parser accepts in the last test.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Service/TrovItem.hpp"

using namespace trov;

namespace {

// Turns a decode error into an empty optional so that good and bad inputs can share one table.
// Another kind of exception still escapes and fails the test.
std::optional<TrovItem> readItem(const char* text) {
  try {
    return json::decode<TrovItem>(json::parse(text));
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

// Fields not set here keep their defaults, so comparing with a decoded record also checks what
// absent keys fall back to.
TrovItem item(std::int64_t id, std::string path, std::string name) {
  TrovItem i;
  i.id = id;
  i.path = std::move(path);
  i.name = std::move(name);
  return i;
}

}  // namespace

TEST(TrovItemRecord, DecodesWithFallbacksAndFailsOnWrongTypes) {
  struct Case {
    const char* text;
    std::optional<TrovItem> expected;
  };
  // Filled by position, so this depends on the order of the record's fields.
  TrovItem full{7, "Jobs/a.mov", "a.mov", 3, true, 12, 1.5, "ab", "video"};
  // A missing or null name is taken from the path after its last slash: "Jobs/2024/cut.mov" gives
  // "cut.mov" and "Jobs/" gives "". A name given as "" is kept. Null counts as absent for size,
  // but the id is required, and a wrong type fails the whole record.
  const Case cases[] = {
      {R"({"id":7})", item(7, "", "")},
      {R"({"id":7,"path":"Jobs/2024/cut.mov"})", item(7, "Jobs/2024/cut.mov", "cut.mov")},
      {R"({"id":7,"path":"Jobs/"})", item(7, "Jobs/", "")},
      {R"({"id":7,"path":"Jobs","name":null})", item(7, "Jobs", "Jobs")},
      {R"({"id":7,"path":"Jobs","name":""})", item(7, "Jobs", "")},
      {R"({"id":7,"size":null,"extra":[1]})", item(7, "", "")},
      {R"({"id":7,"path":"Jobs/a.mov","name":"a.mov","parent":3,"is_dir":true,"size":12,
           "mtime":1.5,"sha256":"ab","kind":"video"})",
       full},
      {R"({"path":"x"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":7,"size":"12"})", std::nullopt},
      {R"({"id":7,"parent":"3"})", std::nullopt},
      {R"({"id":7,"mtime":"now"})", std::nullopt},
      {R"({"id":7,"is_dir":1})", std::nullopt},
      {R"({"id":7,"kind":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readItem(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(json::decode<TrovItem>(json::encode(full)), full);
  // Unset optional fields are left out of the encoded object, not written as null.
  EXPECT_FALSE(json::encode(item(1, "", "")).contains("parent"));
  EXPECT_FALSE(json::encode(item(1, "", "")).contains("mtime"));

  // Only the kind differs here, which shows that equality looks at it; the comparisons above rely
  // on that.
  TrovItem other = full;
  other.kind = "audio";
  EXPECT_NE(full, other);
}

TEST(TrovItemRecord, ChildPathsAndVersions) {
  EXPECT_EQ(item(1, "", "").child("x"), "x");
  EXPECT_EQ(item(1, "Jobs", "Jobs").child("x"), "Jobs/x");
  // The slash is added after any non-empty path, even one that already ends in a slash.
  EXPECT_EQ(item(1, "Jobs/", "").child("x"), "Jobs//x");

  TrovItem i = item(1, "Jobs", "Jobs");
  i.size = 12;
  // The parts are size, mtime and hash. An unset mtime reads the same as 0, so both give
  // "12|0.0|".
  EXPECT_EQ(i.contentVersion(), "12|0.0|");
  i.mtime = 0;
  EXPECT_EQ(i.contentVersion(), "12|0.0|");
  i.sha256 = "ff";
  // Whole seconds keep a ".0", fractions carry no padding digits, and a very small value switches
  // to exponent form, while 1700000000.5 stays plain.
  for (auto [mtime, text] :
       std::vector<std::pair<double, const char*>>{{12.0, "12|12.0|ff"},
                                                   {12.25, "12|12.25|ff"},
                                                   {1700000000.5, "12|1700000000.5|ff"},
                                                   {0.1, "12|0.1|ff"},
                                                   {-3.0, "12|-3.0|ff"},
                                                   {0.00001, "12|1e-05|ff"}}) {
    i.mtime = mtime;
    EXPECT_EQ(i.contentVersion(), text);
  }

  // With no parent set, -1 stands in its place.
  EXPECT_EQ(i.metadataVersion(), "-1|Jobs");
  i.parent = 42;
  i.name = "a|b";
  // The name goes in unescaped, so a bar inside it looks like another separator.
  EXPECT_EQ(i.metadataVersion(), "42|a|b");
}

TEST(TrovPageListing, BuildsPagesAheadFromDecimalKeysOnly) {
  // Of the eight keys under "ahead" three survive: "15", "+16" and "-3". The others are dropped
  // without failing the page.
  const auto page = json::decode<TrovPage>(json::parse(R"({
    "items":[{"id":1,"path":"A"}],"cursor":"c2","more":true,
    "ahead":{"15":{"items":[{"id":2}]},"+16":{"items":[],"cursor":"n","more":true},
             "-3":{"items":[]},"":{"items":[]},"abc":{"items":[]},"1.5":{"items":[]},
             " 4":{"items":[]},"99999999999999999999":{"items":[]}}})"));
  EXPECT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.cursor, "c2");
  EXPECT_TRUE(page.more);
  ASSERT_EQ(page.ahead.size(), 3u);
  EXPECT_EQ(page.ahead.at(15).items, std::vector<TrovItem>{item(2, "", "")});
  EXPECT_EQ(page.ahead.at(16), (TrovPage{{}, "n", true, {}}));
  EXPECT_TRUE(page.ahead.contains(-3));

  EXPECT_EQ(json::decode<TrovPage>(json::parse(R"({"items":[]})")), TrovPage{});

  // A key that would be dropped does not excuse its value: the page under "x" lacks "items", so
  // the whole decode fails.
  for (const char* bad :
       {R"({})", R"({"items":[{"path":"x"}]})", R"({"items":[],"more":"yes"})",
        R"({"items":[],"ahead":{"15":{}}})", R"({"items":[],"ahead":{"x":{"cursor":"c"}}})",
        R"({"items":[],"ahead":[]})"}) {
    EXPECT_THROW(json::decode<TrovPage>(json::parse(bad)), JsonDecodeError) << bad;
  }

  // These differ only in a key of the nested map, so equality must reach into it.
  TrovPage a{{}, "", false, {{1, TrovPage{}}}};
  TrovPage b{{}, "", false, {{2, TrovPage{}}}};
  EXPECT_NE(a, b);
}

TEST(TrovChangesFeed, EmptyObjectAndWrongTypes) {
  // Unlike a page, which needs "items", a change feed has no required key.
  EXPECT_EQ(json::decode<TrovChanges>(json::parse("{}")), TrovChanges{});
  const auto changes = json::decode<TrovChanges>(
      json::parse(R"({"changed":[{"id":4}],"gone":[5,6],"cursor":"k","more":true})"));
  EXPECT_EQ(changes, (TrovChanges{{item(4, "", "")}, {5, 6}, "k", true}));
  for (const char* bad : {R"({"gone":["5"]})", R"({"changed":[{}]})", R"({"cursor":1})"}) {
    EXPECT_THROW(json::decode<TrovChanges>(json::parse(bad)), JsonDecodeError) << bad;
  }
}

TEST(DecimalIDs, SignDigitsAndRange) {
  EXPECT_EQ(parseDecimalID("15"), 15);
  EXPECT_EQ(parseDecimalID("+16"), 16);
  EXPECT_EQ(parseDecimalID("-3"), -3);
  EXPECT_EQ(parseDecimalID("9223372036854775807"), INT64_MAX);
  // The lowest value has a magnitude one above INT64_MAX, so it cannot be parsed as a positive
  // number and then negated.
  EXPECT_EQ(parseDecimalID("-9223372036854775808"), INT64_MIN);
  // At most one sign, then ASCII digits to the end of the text; one past INT64_MAX is refused
  // rather than wrapped.
  for (const char* bad : {"", "+", "-", "+-1", "1 ", "0x1", "9223372036854775808", "1e3", "١٢"}) {
    EXPECT_EQ(parseDecimalID(bad), std::nullopt) << bad;
  }
}
