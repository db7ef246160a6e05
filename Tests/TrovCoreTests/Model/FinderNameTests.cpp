#include <gtest/gtest.h>

#include "TrovCore/Model/FinderName.hpp"

using namespace trov;

TEST(FinderName, PutsThePrivateCharactersBack) {
  struct Case {
    std::string name;
    bool privately;
    std::string onDisk;
  };
  const std::vector<Case> cases = {
      {"Report\uF022 Q1\uF029", true, "Report: Q1."},
      {"plain name.txt", false, "plain name.txt"},
      {"", false, ""},
      {"only\uF02A", false, "only\uF02A"},      // just past the table
      {"before\uF01F", false, "before\uF01F"},  // just before it
      {"a\uF028b\uF029c", true, "a b.c"},       // in the middle as well as at the end
      {"\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027\uF028\uF029", true, "\"*:<>?\\| ."},
      {"Jobs/2025\uF022Q1/notes\uF025", true, "Jobs/2025:Q1/notes?"},  // a whole path
      // With a combining mark the private character is part of another
      // character and is left as it is.
      {"x\uF022\u0301y\uF029", true, "x\uF022\u0301y."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FinderName::isSpelledPrivately(c.name), c.privately) << c.name;
    EXPECT_EQ(FinderName::onDisk(c.name), c.onDisk) << c.name;
  }
}
