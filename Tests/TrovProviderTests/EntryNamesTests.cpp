#include <gtest/gtest.h>

#include <optional>

#include "TrovProvider/EntryNames.hpp"

namespace trov {
namespace {

TEST(EntryNames, ANameAFolderCanHoldIsItsOwnEntryAndOnlyTheRestAreEscaped) {
  const struct {
    std::string name;
    std::string entry;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"50% off", "50% off"},
      {"rate%", "rate%"},  // names that read like escapes stand as they are
      {"%", "%"},
      {"%41", "%41"},
      {"My%20File.pdf", "My%20File.pdf"},
      {"a%2Fb", "a%2Fb"},
      {"%2E", "%2E"},
      {"a/b", "a%2Fb"},  // so "a/b" and "a%2Fb" meet in one folder's table
      {"a/b%", "a%2Fb%25"},
      {"a/%41%zz", "a%2F%2541%zz"},
      {std::string("nul\0here", 8), "nul%00here"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(entryName(c.name), c.entry) << c.name;
}

TEST(EntryNames, AWrittenEntryNamesItsItemAsWrittenUnlessItShowsTheItemsOwnName) {
  const struct {
    std::string entry;
    std::optional<std::string> item;  // the item's name in the trov
    std::string name;
  } cases[] = {
      {"rate%", std::nullopt, "rate%"},
      {"My%20File.pdf", std::nullopt, "My%20File.pdf"},
      {"a%2Fb", std::nullopt, "a%2Fb"},
      {"%2E%2E", std::nullopt, "%2E%2E"},
      {"a%2Fb", "a/b", "a/b"},  // moved, or saved over: the trov's name stays
      {"%", "", ""},
      {"a%2Fc", "a/b", "a%2Fc"},  // renamed: the name written
      {"x~52", "x", "x~52"},
      {"new", "old", "new"},
  };
  for (const auto& c : cases) EXPECT_EQ(trovName(c.entry, c.item), c.name) << c.entry;
}

TEST(EntryNames, AFolderKeepsEveryChildReachable) {
  const std::string longName = std::string(300, 'x') + ".mov";
  const auto table = entries({
      {"12", "caf\xC3\xA9.txt"},             // composed
      {"7", "cafe\xCC\x81.txt"},             // decomposed: another name here, as in the trov
      {"20", "\xC3\x85ngstr\xC3\xB6m"},      // U+00C5
      {"21", "\xE2\x84\xABngstr\xC3\xB6m"},  // U+212B, the Angstrom sign
      {"22", "A\xCC\x8Angstr\xC3\xB6m"},     // A and a combining ring
      {"30", longName},
      {"31", longName},
      {"40", ".."},
      {"41", "a/b"},
      {"43", "a/b"},
      {"44", "a%2Fb"},  // its own entry, whatever its identifier
      {"50", "x"},
      {"51", "x~52"},  // a name that reads like a marked one
      {"52", "x"},
  });
  ASSERT_EQ(table.size(), 14u);
  // Names that differ only in Unicode normalisation are entries as they stand.
  EXPECT_EQ(table.at("cafe\xCC\x81.txt"), "7");
  EXPECT_EQ(table.at("caf\xC3\xA9.txt"), "12");
  EXPECT_EQ(table.at("\xC3\x85ngstr\xC3\xB6m"), "20");
  EXPECT_EQ(table.at("\xE2\x84\xABngstr\xC3\xB6m"), "21");
  EXPECT_EQ(table.at("A\xCC\x8Angstr\xC3\xB6m"), "22");
  // Lower identifiers keep the plain entry; numbers order as numbers.
  EXPECT_EQ(table.at("%2E%2E"), "40");
  EXPECT_EQ(table.at("a%2Fb"), "44");
  EXPECT_EQ(table.at("a%2Fb~41"), "41");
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
