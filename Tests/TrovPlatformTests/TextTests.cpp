/*
 * Feeds the text helpers literal bytes and compares exact results: UTF-8 checking and repair,
 * case-blind comparison, trimming, splitting into characters, and quoting for a log. The functions
 * are called directly and share no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Text.hpp"

using namespace trov;

TEST(Text, TellsStrictUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x93\x81", true},  // é – 📁
      {"\xC3", false},                                      // cut short
      {"\xC0\xAF", false},                                  // overlong "/"
      {"\xE0\x80\xAF", false},                              // overlong "/"
      {"\xED\xA0\x80", false},                              // surrogate
      {"\xF4\x90\x80\x80", false},                          // past U+10FFFF
      {"\x80", false},                                      // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Text, RepairsIllFormedUtf8) {
  EXPECT_EQ(repairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(repairUtf8("a\xFF"
                       "b"),
            "a\uFFFD"
            "b");
  // The two bytes of the unfinished sequence give one replacement character, not one each.
  EXPECT_EQ(repairUtf8("\xE2\x82"), "\uFFFD");  // a character cut in two
}

TEST(Text, CaseAndTrimming) {
  EXPECT_TRUE(equalIgnoringCase("Studio", "sTUDIO"));
  // One letter matches two here, so comparing lowercased characters pair by pair would not do.
  EXPECT_TRUE(equalIgnoringCase("Stra\u00DFe", "STRASSE"));
  EXPECT_FALSE(equalIgnoringCase("Studio", "Studio "));
  EXPECT_EQ(trimmedWhitespaceAndNewlines(" \t\u3000a b\r\n\u2029"), "a b");
  // Blanks include the no-break space but not line ends, as the next check shows.
  EXPECT_EQ(trimmedBlanks(" \ta b\t\u00A0"), "a b");
  EXPECT_EQ(trimmedBlanks("\na\n"), "\na\n");
  EXPECT_EQ(trimmedBlanks("   "), "");
}

TEST(Text, CharactersAreGraphemeClusters) {
  // Five scalars make three characters: e with its combining accent, x, and the thumb with its
  // skin tone.
  const auto c = characters("e\u0301x\U0001F44D\U0001F3FD");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "e\u0301");
  EXPECT_EQ(c[2], "\U0001F44D\U0001F3FD");
  EXPECT_TRUE(characters("").empty());
  EXPECT_EQ(scalars("a\u00E9"), (std::vector<char32_t>{U'a', U'\u00E9'}));
}

// Outside text never starts a line of a log of its own, whatever it holds.
TEST(Text, QuotesOutsideTextForALogOnOneLine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"Contents/MacOS/Trov", "\"Contents/MacOS/Trov\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\n9 Mar 2025, 10:00:00  Updates: Trov is now 9.9",
       "\"x\\n9 Mar 2025, 10:00:00  Updates: Trov is now 9.9\""},
      {"\r\t\x01\x1b\x7f", "\"\\r\\t\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xC3\xA9 \xF0\x9F\x93\x81", "\"caf\xC3\xA9 \xF0\x9F\x93\x81\""},  // é 📁 stay
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u{85}|\\u{2028}|\\u{2029}\""},
      {"bad\xFF\xC3", "\"bad\\x{ff}\\x{c3}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedForLog(c.text), c.quoted) << c.text;
    // escapedForLog gives the same text without the outer quotes, so the first and last character
    // are cut off. For empty text, two quotes become nothing.
    EXPECT_EQ(escapedForLog(c.text), c.quoted.substr(1, c.quoted.size() - 2)) << c.text;
  }
}
