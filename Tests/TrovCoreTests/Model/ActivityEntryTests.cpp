/*
 * Checks an activity entry on its own: the short place label cut from a path, the category its
 * kind maps to, the count written into its text, and its JSON form. The count tests go from
 * fillInCount up to countOneMore, which uses the same placeholder rules to update an entry in
 * place. The JSON test decodes an entry, encodes it again, then feeds the decoder near misses.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"

using namespace trov;

TEST(ActivityEntry, PlaceIsTheLastTwoPartsTrimmed) {
  EXPECT_EQ(ActivityEntry::placeOf("/Projects/2025/Acme"), "2025 \u203A Acme");
  EXPECT_EQ(ActivityEntry::placeOf("Acme"), "Acme");
  // Empty parts between doubled slashes are dropped before the last two are picked, so this gives
  // a and b.
  EXPECT_EQ(ActivityEntry::placeOf("//a//b//"), "a \u203A b");
  EXPECT_EQ(ActivityEntry::placeOf("/Projects/  Acme  "), "Projects \u203A Acme");
  EXPECT_EQ(ActivityEntry::placeOf("/x/ \t/"), "x \u203A ");  // trimmed, not dropped
  EXPECT_EQ(ActivityEntry::placeOf("/"), "");
  EXPECT_EQ(ActivityEntry::placeOf(""), "");
}

TEST(ActivityEntry, CategoryFollowsTheKindExactly) {
  using C = ActivityEntry::Category;
  const std::pair<const char*, C> cases[] = {
      {"put", C::sent},     {"folder", C::sent}, {"open", C::opened}, {"move", C::moved},
      {"rename", C::moved}, {"bin", C::binned},  {"link", C::links},  {"share", C::links},
      {"job", C::links},    {"Put", C::other},   {"", C::other},      {"ingest", C::other},
  };
  for (const auto& [kind, category] : cases) {
    ActivityEntry e;
    // The match is exact and case-sensitive, so "Put" falls to other, as do an empty or unknown
    // kind.
    e.kind = kind;
    EXPECT_EQ(e.category(), category) << kind;
  }
  EXPECT_EQ(rawValue(C::links), "links");
  std::string names;
  for (C c : ActivityEntry::allCategories) names += std::string(rawValue(c)) + " ";
  EXPECT_EQ(names, "sent opened moved binned links other ");
  EXPECT_EQ(activityCategoryFrom("binned"), C::binned);
  EXPECT_EQ(activityCategoryFrom("Binned"), std::nullopt);
}

TEST(ActivityEntry, CountIsFilledInByHandNeverAsAFormat) {
  EXPECT_EQ(fillInCount("Moved %d things to the bin", 2), "Moved 2 things to the bin");
  // Folder names come from shared files and may hold anything.
  EXPECT_EQ(fillInCount("Opened %d files in %s \u203A %@ 100%", 3),
            "Opened 3 files in %s \u203A %@ 100%");
  // The first %d or %ld takes the number, and a later %d stays as it is.
  EXPECT_EQ(fillInCount("Opened %ld files in %d", 12), "Opened 12 files in %d");
  EXPECT_EQ(fillInCount("no placeholder", 4), "no placeholder");
  EXPECT_EQ(fillInCount("%", 4), "%");
  // Reading left to right, "%%" becomes one "%". In "%%d" the pair is used up first, so the d is
  // plain text and no second number goes in.
  EXPECT_EQ(fillInCount("Put %d files in 100%% %%d", 7), "Put 7 files in 100% %d");

  ActivityEntry e;
  e.text = "Opened a.txt";
  e.countOneMore("Opened %d files in %n");
  // An entry without a count stands for one thing, so one more makes 2.
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.text, "Opened 2 files in %n");
}

TEST(ActivityEntry, JsonFormAndBadInput) {
  const char* text =
      R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","at":"2026-12-11T18:14:08Z","text":"t",)"
      R"("kind":"open","group":null,"count":3})";
  const auto e = json::decode<ActivityEntry>(json::parse(text));
  EXPECT_EQ(e.id.uuidString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  EXPECT_EQ(e.count, 3);
  EXPECT_EQ(e.group, std::nullopt);
  // A null group is left out instead of being written as null, keys come out sorted, and the id is
  // upper-cased.
  EXPECT_EQ(json::dump(encodeJson(e)),
            R"({"at":"2026-12-11T18:14:08Z","count":3,"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",)"
            R"("kind":"open","text":"t"})");
  // These parse as JSON but fail as entries: fractional seconds, a malformed id, a missing text,
  // and a count given as a string.
  for (
      const char* bad : {
          R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","at":"2026-12-11T18:14:08.5Z","text":"t","kind":"k"})",
          R"({"id":"nope","at":"2026-12-11T18:14:08Z","text":"t","kind":"k"})",
          R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","at":"2026-12-11T18:14:08Z","kind":"k"})",
          R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","at":"2026-12-11T18:14:08Z","text":"t","kind":"k","count":"2"})",
      }) {
    EXPECT_THROW(json::decode<ActivityEntry>(json::parse(bad)), JsonDecodeError) << bad;
  }
}
