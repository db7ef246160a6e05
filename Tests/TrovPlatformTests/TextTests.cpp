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
