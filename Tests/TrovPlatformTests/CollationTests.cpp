/*
 * Holds two ways of ordering text to the same answer: comparing two strings directly, and
 * comparing sort keys made from each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Collation.hpp"

namespace trov {
namespace {

// Reduces a comparison to -1, 0 or 1, since only its sign has meaning: 7 gives 1 - 0 = 1 and -3
// gives 0 - 1 = -1.
int signOf(int v) {
  return (v > 0) - (v < 0);
}

// Sort keys order every pair as the comparison does: letter case and digit
// runs, accents, names that differ only in case, ill-formed UTF-8.
TEST(Collation, SortKeysOrderTextsAsTheComparisonDoes) {
  const std::vector<std::string> texts{"",
                                       "a",
                                       "A",
                                       "b",
                                       "File 2",
                                       "File 10",
                                       "file 10",
                                       "File 010",
                                       "Folder/File 9.bin",
                                       "Folder/file 11.bin",
                                       "Folder2/a",
                                       "résumé",
                                       "resume",
                                       "Résumé",
                                       "zebra",
                                       "Ärger",
                                       "日本",
                                       "\xff\xfe broken",
                                       "\xc3 cut short"};
  // Going through both orders, and each text against itself, also catches a comparison that isn't
  // symmetric and keys that differ where the comparison says equal.
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      const int byKey = signOf(localizedStandardSortKey(a).compare(localizedStandardSortKey(b)));
      EXPECT_EQ(byKey, signOf(localizedStandardCompare(a, b))) << a << " against " << b;
    }
  }
}

}  // namespace
}  // namespace trov
