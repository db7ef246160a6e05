/*
 * Pins down the string rules for names: where the extension starts, how the next numbered name is
 * built and recognised, and which names may become an entry of a local folder. The numbered names
 * put their number before the extension, so splitting, counting up and recognising have to agree
 * on where that is. The local rules work on names from outside, which may hold slashes, zero bytes
 * or broken text, and the tests create no files.
 */
#include <gtest/gtest.h>

#include "Platform/FileProvider/ProviderError.hpp"
#include "TrovProvider/LocalNames.hpp"
#include "TrovProvider/Names.hpp"

namespace trov {
namespace {

// The last dot decides, and what follows it is an extension when it has at most ten characters and
// no space: "thumbnails" has ten and splits off, "transcripts" has eleven and stays in the name. A
// dot at the very start or end splits nothing. The accented extension takes 15 bytes in UTF-8 and
// still splits, so the limit is not counted in bytes.
TEST(Names, SplitsOffAShortExtensionWithoutSpaces) {
  const struct {
    const char* name;
    Names::Split split;
  } cases[] = {
      {"a.txt", {"a", "txt"}},
      {"archive.tar.gz", {"archive.tar", "gz"}},
      {"movie.thumbnails", {"movie", "thumbnails"}},
      {"notes.transcripts", {"notes.transcripts", ""}},
      {".profile", {".profile", ""}},
      {"notes", {"notes", ""}},
      {"trailing.", {"trailing.", ""}},
      {"notes.v 2", {"notes.v 2", ""}},
      // Ten characters as the person sees them, more bytes than that.
      {"clip.e\u0301e\u0301e\u0301e\u0301e\u0301", {"clip", "e\u0301e\u0301e\u0301e\u0301e\u0301"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names::split(c.name), c.split) << c.name;
}

// Numbers from 2 to 99 are counted up, so 99 becomes 100. Both 1 and 100 lie outside that range
// and are treated as part of the name, which then gets a new " (2)". A sign is accepted when the
// number is read, so "(+5)" leads to 6.
TEST(Names, NextCountsUpATrailingNumberFromTwoToNinetyNine) {
  const struct {
    const char* name;
    const char* next;
  } cases[] = {
      {"a.txt", "a (2).txt"},
      {"a (2).txt", "a (3).txt"},
      {"a (99).txt", "a (100).txt"},
      {"a (100).txt", "a (100) (2).txt"},
      {"a (1).txt", "a (1) (2).txt"},
      {"notes", "notes (2)"},
      {"x (a) (3)", "x (a) (4)"},
      {".profile", ".profile (2)"},
      {"a (+5)", "a (6)"},
      {"a ()", "a () (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Names::next(c.name), c.next) << c.name;
}

// The numbers recognised end at 5, so "b (6).txt" no longer belongs to "b.txt". The wanted name
// itself is not a numbered one, and the extension has to match. A wanted name may carry a number
// already: "a (3).txt" follows from "a (2).txt".
TEST(Names, TriedForTellsTheNumberedNamesOfOneUpload) {
  const struct {
    const char* name;
    const char* wanted;
    bool tried;
  } cases[] = {
      {"x3 (2)", "x3", true},           {"b (5).txt", "b.txt", true},
      {"b (6).txt", "b.txt", false},    {"b.txt", "b.txt", false},
      {"b (2)", "b.txt", false},        {".x1 (3).swp", ".x1.swp", true},
      {"a (3).txt", "a (2).txt", true}, {"x4 (2)", "x3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Names::triedFor(c.name, c.wanted), c.tried) << c.name;
}

TEST(LocalNames, RefusesNamesThatCannotBeOneEntryOfAFolder) {
  // The name with the zero byte needs its length of 3, as the literal alone would end at "a",
  // which is a usable name.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../x"), std::string("a\0b", 3), std::string("\xff\xfe")}) {
    EXPECT_FALSE(isUsableName(bad)) << bad;
    try {
      checkUsableName(bad);
      // Records the failure without leaving the test, so the remaining names are still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ProviderError& e) {
      EXPECT_TRUE(e.is(ProviderError::cocoaDomain, 514));
      EXPECT_TRUE(e.localizedDescription().has_value());
    }
  }
  for (const char* good : {"a.txt", "...", ".hidden", "caf\u00e9", " spaced "})
    EXPECT_TRUE(isUsableName(good)) << good;
}

// Only the extension of the offered name reaches the path, and "U1" replaces the rest, so
// "../../etc/x.sh" ends as U1.sh inside the folder. An extension of 300 characters or one with a
// zero byte is dropped whole, not shortened.
TEST(LocalNames, DownloadsStayInTheirFolder) {
  const std::filesystem::path folder = "/tmp/domain";
  EXPECT_EQ(downloadDestination(folder, "plan.final.pdf", "U1"), folder / "U1.pdf");
  EXPECT_EQ(downloadDestination(folder, "README", "U1"), folder / "U1");
  EXPECT_EQ(downloadDestination(folder, "../../etc/x.sh", "U1"), folder / "U1.sh");
  EXPECT_EQ(downloadDestination(folder, "a.b/..", "U1"), folder / "U1");
  EXPECT_EQ(downloadDestination(folder, "x." + std::string(300, 'e'), "U1"), folder / "U1");
  EXPECT_EQ(downloadDestination(folder, std::string("x.p\0df", 6), "U1"), folder / "U1");
  EXPECT_EQ(pathExtension("a.tar.gz"), "gz");
  EXPECT_EQ(pathExtension("notes"), "");
}

// Composed and decomposed accents differ in bytes but count as one name, whereas upper and lower
// case stay distinct.
TEST(LocalNames, SameNameMeansCanonicallyEquivalent) {
  EXPECT_TRUE(isSameName("caf\u00e9", "cafe\u0301"));
  EXPECT_FALSE(isSameName("Report.pdf", "report.pdf"));
}

}  // namespace
}  // namespace trov
