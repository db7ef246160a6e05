/*
 * Covers the records for folders and shares: what JSON they accept, what they write and the words
 * they show to people. Folders come either as bare texts or as objects, and both forms may stand
 * in one list. For shares, the tests check the request body, the labels for audience and expiry,
 * and the sentence built from the answer.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Service/TrovFolder.hpp"
#include "TrovCore/Service/TrovShare.hpp"

using namespace trov;

TEST(TrovFolderRecord, BareTextsAndObjects) {
  const auto folders = json::decode<std::vector<TrovFolder>>(
      json::parse(R"(["Jobs",{"name":"Old","area":"archive"}])"));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], (TrovFolder{"Jobs", std::nullopt}));
  EXPECT_EQ(folders[1].areaLabel(), "Archive");
  EXPECT_TRUE(folders[1].isArchive());

  struct Case {
    TrovFolder folder;
    bool fridge, archive;
    std::optional<std::string> label;
  };
  // The predicates compare the area exactly, but the label is looser: any area here other than
  // archive is called Fridge, even "tape", for which both predicates are false. Without an area
  // there is no label.
  const Case cases[] = {
      {{"Cold", "fridge"}, true, false, "Fridge"},
      {{"Cold", "Fridge"}, false, false, "Fridge"},
      {{"Cold", "tape"}, false, false, "Fridge"},
      {{"Old", "archive"}, false, true, "Archive"},
      {{"Jobs", std::nullopt}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.folder.isFridge(), c.fridge);
    EXPECT_EQ(c.folder.isArchive(), c.archive);
    EXPECT_EQ(c.folder.areaLabel(), c.label);
  }

  EXPECT_EQ(json::decode<TrovFolder>(json::parse(R"({"name":"X","area":null})")),
            (TrovFolder{"X", {}}));
  for (const char* bad : {R"({"area":"fridge"})", "3", R"({"name":4})", R"({"name":"X","area":1})",
                          R"(["Jobs",5])"}) {
    // Each text is wrapped in a list, so one bad entry refuses the whole list. The last one
    // becomes a list inside a list, which is neither a text nor an object.
    EXPECT_THROW(json::decode<std::vector<TrovFolder>>(json::parse(std::string("[") + bad + "]")),
                 JsonDecodeError)
        << bad;
  }
  EXPECT_EQ(json::dump(json::encode(TrovFolder{"Jobs", {}})), R"({"name":"Jobs"})");
  // The id leaves out the area, so folders of one name in different areas share an id.
  EXPECT_EQ((TrovFolder{"A", "x"}.id()), (TrovFolder{"A", std::nullopt}.id()));
}

TEST(ShareRecords, BodyLabelsAndAnswers) {
  // A missing expiry and an empty message are left out of the body.
  EXPECT_EQ(shareBody({{"a"}, ShareAudience::domain, std::nullopt, ""}),
            json::parse(R"({"paths":["a"],"mode":"domain"})"));
  EXPECT_EQ(shareBody({{"a", "b"}, ShareAudience::link, ShareExpiry::week, "Cut 3"}),
            json::parse(R"({"paths":["a","b"],"mode":"link","expiry":"7d","message":"Cut 3"})"));
  // Only an empty message is dropped; a single space is sent as it is.
  EXPECT_EQ(shareBody({{}, ShareAudience::link, ShareExpiry::day, " "})["message"], " ");

  EXPECT_EQ(label(ShareAudience::domain, "Acme"), "Everyone at Acme");
  EXPECT_EQ(label(ShareAudience::domain, ""), "Everyone at your company");
  // The fallback wording is for an empty name only, so a blank one leaves two spaces at the end.
  EXPECT_EQ(label(ShareAudience::domain, " "), "Everyone at  ");
  EXPECT_EQ(label(ShareAudience::link, "Acme"), "Anyone with the link");
  // Expiries are read from their exact short code: "90d" is a quarter, while "7D" and "7 days"
  // match nothing.
  EXPECT_EQ(shareExpiryFrom("90d"), ShareExpiry::quarter);
  EXPECT_EQ(shareExpiryFrom("7D"), std::nullopt);
  EXPECT_EQ(shareExpiryFrom("7 days"), std::nullopt);
  EXPECT_EQ(label(ShareExpiry::day), "24 hours");
  EXPECT_EQ(shareAudienceFrom("Link"), std::nullopt);

  const auto bare = json::decode<TrovShare>(json::parse(R"({"url":"https://s/x","title":null})"));
  EXPECT_EQ(bare, (TrovShare{"https://s/x", {}, {}, {}, {}, {}}));
  EXPECT_EQ(bare.describe(), "Link copied.");
  EXPECT_EQ(bare.shortDescribe(), "Link copied");
  TrovShare empty = bare;
  // An empty expiry text counts as none, which avoids a sentence that breaks off after "runs out".
  empty.expires = "";
  EXPECT_EQ(empty.describe(), "Link copied.");
  TrovShare week = bare;
  // The service's words are put into the sentence unchanged, so they must read on from "runs out".
  week.expires = "in 7 days";
  EXPECT_EQ(week.describe(), "Link copied. It runs out in 7 days.");
  EXPECT_EQ(week.shortDescribe(), "Link copied, runs out in 7 days");
  EXPECT_EQ(json::dump(json::encode(bare)), R"({"url":"https://s/x"})");

  // The url is required, and an optional member of the wrong type refuses the share instead of
  // being ignored.
  for (const char* bad :
       {R"({"title":"x"})", R"({"url":"u","share_id":"3"})", R"({"url":"u","expires":1})"}) {
    EXPECT_THROW(json::decode<TrovShare>(json::parse(bad)), JsonDecodeError) << bad;
  }
}
