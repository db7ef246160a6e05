#include <gtest/gtest.h>

#include "TrovProvider/EntryNames.hpp"

namespace trov {
namespace {

TEST(EntryNames, EveryNameHasAnEntryThatReadsBackExactly) {
  const struct {
    std::string name;
    std::string entry;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a/b", "a%2Fb"},
      {std::string("nul\0here", 8), "nul%00here"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"", "%"},
      {"...", "..."},
      {"50% off", "50% off"},  // a "%" that escapes nothing stays
      {"%41", "%2541"},        // one that would is escaped itself
      {"rate%", "rate%25"},    // so is one at the end
      {"%", "%25"},
      {"a%2Fb", "a%252Fb"},  // never the same entry as "a/b"
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryName(c.name), c.entry) << c.name;
    EXPECT_EQ(trovName(c.entry), c.name) << c.entry;
  }
}

TEST(EntryNames, AFolderKeepsEveryChildReachable) {
  const std::string longName = std::string(300, 'x') + ".mov";
  const auto table = entries({
      {"12", "caf\xC3\xA9.txt"},  // composed
      {"7", "cafe\xCC\x81.txt"},  // decomposed: the same name once normalised
      {"30", longName},
      {"31", longName},
      {"40", ".."},
      {"41", "a/b"},
      {"43", "a/b"},
      {"50", "x"},
      {"51", "x~52"},  // a name that reads like a marked one
      {"52", "x"},
  });
  ASSERT_EQ(table.size(), 10u);
  // Lower identifiers keep the plain entry; numbers order as numbers.
  EXPECT_EQ(table.at("cafe\xCC\x81.txt"), "7");
  EXPECT_EQ(table.at("caf\xC3\xA9~12.txt"), "12");
  EXPECT_EQ(table.at("%2E%2E"), "40");
  EXPECT_EQ(table.at("a%2Fb"), "41");
  EXPECT_EQ(table.at("x~52"), "51");
  EXPECT_EQ(table.at("x~52~2"), "52");
  EXPECT_EQ(table.at("a%2Fb~43"), "43");
  for (const auto& [entry, id] : table) {
    EXPECT_LE(entry.size(), 255u) << id;
    EXPECT_EQ(entry.find('/'), std::string::npos);
    EXPECT_NE(entry, ".");
    EXPECT_NE(entry, "..");
  }
  // Shortened entries keep the extension and differ by the identifier.
  EXPECT_EQ(table.at(std::string(248, 'x') + "~30.mov"), "30");
  EXPECT_EQ(table.at(std::string(248, 'x') + "~31.mov"), "31");
}

}  // namespace
}  // namespace trov
