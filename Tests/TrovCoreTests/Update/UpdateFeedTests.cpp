/*
 * Checks the way from a downloaded feed to a decision on it. Decoding takes the JSON text and the
 * address it came from, and either gives a feed or throws the first problem it meets. The decision
 * then weighs that feed against the installed version and the system's version, and a last rule
 * says whether a staged build is swapped in at quit. Most bad feeds are made from one good feed
 * with a single field changed, so that the problem can come from that field alone.
 */
#include <gtest/gtest.h>

#include <map>

#include "TrovCore/Update/UpdateFeed.hpp"
#include "TrovCore/Update/Updates.hpp"

namespace trov {
namespace {

using Problem = UpdateFeed::Problem;

// The build's address has to name the same host as this one, which is why the good feed below uses
// trov.example too.
const std::string kFrom = "https://trov.example/downloads/latest.json";
const std::string kHash = std::string(64, 'a');

// Reads the result without a check, so it is only for literals known to parse.
TrovVersion v(const char* text) {
  return *TrovVersion::parse(text);
}

// A feed with every field good, with `field` replaced by `value` (raw JSON),
// or left out when `value` is empty.
std::string feedWith(const std::string& field, const std::string& value) {
  std::map<std::string, std::string> fields = {{"version", "\"3.2\""},
                                               {"url", "\"https://trov.example/Trov-3.2.zip\""},
                                               {"sha256", "\"" + kHash + "\""},
                                               {"bytes", "1000"}};
  // An empty value stands for a field left out, so an empty JSON string has to be passed as two
  // quotes.
  if (value.empty()) {
    fields.erase(field);
  } else {
    // This also adds fields the good feed lacks, such as min_os and date.
    fields[field] = value;
  }
  std::string text = "{";
  for (const auto& [k, val] : fields)
    text += (text.size() > 1 ? "," : "") + ("\"" + k + "\":" + val);
  return text + "}";
}

// Empty means that the feed was accepted. Only a Problem is caught; another exception goes on to
// fail the test.
std::optional<Problem> problemOf(const std::string& body, const std::string& from = kFrom) {
  try {
    UpdateFeed::decode(body, from);
  } catch (const Problem& p) {
    return p;
  }
  return std::nullopt;
}

TEST(UpdateFeedTests, AGoodFeedReadsWithItsOptionalFields) {
  // The hash goes in as capitals and comes out in lower case, and the unknown field "x" is passed
  // over.
  const auto feed = UpdateFeed::decode(
      R"({"version":"3.2","url":"https://TROV.example/a.zip","sha256":")" + std::string(64, 'F') +
          R"(","bytes":1,"min_os":"13","date":"2025-03-01","x":[1]})",
      kFrom);
  EXPECT_EQ(feed.version, v("3.2"));
  EXPECT_EQ(feed.url, "https://TROV.example/a.zip");  // the host in other case is the same host
  EXPECT_EQ(feed.sha256, std::string(64, 'f'));
  EXPECT_EQ(feed.bytes, 1);
  EXPECT_EQ(feed.minOS, v("13"));
  EXPECT_EQ(feed.date, "2025-03-01");

  // Neither an empty nor a non-string minimum is a minimum; a date that is no string is dropped.
  for (const char* minOS : {"\"\"", "14", "null"}) {
    auto other = UpdateFeed::decode(feedWith("min_os", minOS), kFrom);
    EXPECT_FALSE(other.minOS) << minOS;
  }
  EXPECT_FALSE(UpdateFeed::decode(feedWith("date", "20250301"), kFrom).date);
  // 209715200 is the largest size accepted; the next test has one byte more refused.
  EXPECT_EQ(UpdateFeed::decode(feedWith("bytes", "209715200"), kFrom).bytes, 209'715'200);
  // A whole number written with a fraction still counts: 100.0 reads as 100, while 1.5 is treated
  // as missing.
  EXPECT_EQ(UpdateFeed::decode(feedWith("bytes", "100.0"), kFrom).bytes, 100);
}

TEST(UpdateFeedTests, HostileValuesEachGiveTheirProblem) {
  struct Case {
    std::string field, value;
    Problem problem;
  };
  // A value of the wrong kind is reported as missing, while one of the right kind but out of
  // bounds is reported with the value itself, except for a hash. The scheme must be in lower case
  // although the host need not be, and the host is compared whole: one that merely begins with
  // trov.example is refused. Numbers too large for a signed 64-bit size, such as
  // 18446744073709551615, count as missing.
  const std::vector<Case> cases = {
      {"version", "", Problem::missing("version")},
      {"version", "\"\"", Problem::missing("version")},
      {"version", "3", Problem::missing("version")},
      {"version", "\"1..2\"", Problem::badVersion("1..2")},
      {"version", "\"  \"", Problem::badVersion("  ")},
      {"url", "", Problem::missing("url")},
      {"url", "\"http://trov.example/a.zip\"", Problem::badURL("http://trov.example/a.zip")},
      {"url", "\"HTTPS://trov.example/a.zip\"", Problem::badURL("HTTPS://trov.example/a.zip")},
      {"url", "\"https://evil.example/a.zip\"", Problem::badURL("https://evil.example/a.zip")},
      {"url", "\"https://trov.example.evil.example/a\"",
       Problem::badURL("https://trov.example.evil.example/a")},
      {"url", "\"not a url\"", Problem::badURL("not a url")},
      {"sha256", "\"" + std::string(63, 'a') + "\"", Problem::badHash()},
      {"sha256", "\"" + std::string(65, 'a') + "\"", Problem::badHash()},
      {"sha256", "\"" + std::string(63, 'a') + "g\"", Problem::badHash()},
      {"sha256", "", Problem::missing("sha256")},
      {"bytes", "0", Problem::badSize(0)},
      {"bytes", "-5", Problem::badSize(-5)},
      {"bytes", "209715201", Problem::badSize(209'715'201)},
      {"bytes", "1.5", Problem::missing("bytes")},
      {"bytes", "\"100\"", Problem::missing("bytes")},
      {"bytes", "1e30", Problem::missing("bytes")},
      {"bytes", "18446744073709551615", Problem::missing("bytes")},
      {"bytes", "true", Problem::missing("bytes")},
      {"bytes", "", Problem::missing("bytes")},
      {"min_os", "\"fourteen\"", Problem::badVersion("fourteen")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problemOf(feedWith(c.field, c.value)), c.problem) << c.field << " = " << c.value;
  }
  // The first two are valid JSON but no object, and get the same answer as text that does not
  // parse.
  for (const char* body : {"[]", "\"feed\"", "", "{", "not json"}) {
    EXPECT_EQ(problemOf(body), Problem::notJSON()) << body;
  }
  // A feed fetched from an address with no host accepts no build address.
  EXPECT_EQ(problemOf(feedWith("version", "\"3.2\""), "file:///tmp/latest.json"),
            Problem::badURL("https://trov.example/Trov-3.2.zip"));
}

TEST(UpdateFeedTests, TheFirstFailingCheckDecides) {
  // Everything wrong: the version is looked at first, then the url, the hash, the size.
  EXPECT_EQ(problemOf(R"({"url":"http://x","sha256":"g","bytes":0,"min_os":"x"})"),
            Problem::missing("version"));
  // From here on, each feed puts right the field that was reported before it, so the next check
  // comes to light.
  EXPECT_EQ(problemOf(R"({"version":"3","url":"http://x","sha256":"g","bytes":0})"),
            Problem::badURL("http://x"));
  EXPECT_EQ(problemOf(R"({"version":"3","url":"https://trov.example/a","sha256":"g","bytes":0})"),
            Problem::badHash());
  // Size and minimum are both wrong here, and the size is reported: the minimum is looked at after
  // it.
  EXPECT_EQ(problemOf(R"({"version":"3","url":"https://trov.example/a","sha256":")" + kHash +
                      R"(","bytes":0,"min_os":"x"})"),
            Problem::badSize(0));
}

TEST(UpdateFeedTests, ProblemsPrintTheirCaseAndEscapedValue) {
  EXPECT_EQ(Problem::missing("url").text(), "missing(\"url\")");
  EXPECT_EQ(Problem::badSize(0).text(), "badSize(0)");
  EXPECT_EQ(Problem::notJSON().text(), "notJSON");
  EXPECT_EQ(Problem::badHash().text(), "badHash");
  EXPECT_EQ(Problem::badURL("a\"b\\c\nd\x01").text(), "badURL(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

TEST(UpdateFeedTests, TheDecisionLooksAtTheMinimumFirst) {
  auto feed = [](const char* version, std::optional<const char*> minOS) {
    UpdateFeed f{v(version), "https://trov.example/a.zip", 1, kHash, std::nullopt, std::nullopt};
    if (minOS) f.minOS = v(*minOS);
    return f;
  };
  using Outcome = UpdateOutcome;
  // 14.1.2 falls short of 14.2 at the second part, 1 against 2; its third part no longer matters.
  EXPECT_EQ(Updates::consider(feed("3.2", "14.2"), v("3.1"), v("14.1.2")),
            Outcome{Outcome::Refused{"Trov 3.2 needs Linux 14.2"}});
  EXPECT_EQ(Updates::consider(feed("3.2", "14.2"), v("3.1"), v("14.2")),
            Outcome{Outcome::Newer{feed("3.2", "14.2")}});
  // The feed offers the version already installed, yet the answer is a refusal and not "up to
  // date", because the minimum is looked at first.
  EXPECT_EQ(Updates::consider(feed("3.2", "15"), v("3.2"), v("14.5")),
            Outcome{Outcome::Refused{"Trov 3.2 needs Linux 15"}});
  EXPECT_EQ(Updates::consider(feed("3.2", std::nullopt), v("3.2.0"), v("14")),
            Outcome{Outcome::UpToDate{}});
  // An installed version ahead of the feed counts as up to date, so an older build is never
  // offered.
  EXPECT_EQ(Updates::consider(feed("3.2", std::nullopt), v("3.3"), v("14")),
            Outcome{Outcome::UpToDate{}});
  // Meeting the minimum exactly is enough, and 13 equals 13.0.0.
  EXPECT_EQ(Updates::consider(feed("3.2", "13"), v("3.1"), v("13.0.0")),
            Outcome{Outcome::Newer{feed("3.2", "13")}});
}

TEST(UpdateFeedTests, SwapAtQuitNeedsAPersonsQuitANewerBuildAndConsent) {
  struct Case {
    bool systemAsked, automatic, asked;
    std::optional<const char*> staged;
    const char* installed;
    bool swaps;
  };
  // A swap needs three things: the quit was not asked for by the system, the staged build is newer
  // than the installed one, and either automatic updates are on or somebody asked. The first case
  // has the last two and fails on the first alone.
  const std::vector<Case> cases = {
      {true, true, true, "3.3", "3.2", false},  // log-out, restart or shut-down
      {false, true, true, std::nullopt, "3.2", false},
      {false, true, true, "3.2", "3.2.0", false},  // not newer
      {false, true, true, "3.1", "3.2", false},    // older
      {false, false, true, "3.3", "3.2", true},    // asked, automatic updates off
      {false, true, false, "3.3", "3.2", true},    // automatic, nobody asked
      {false, false, false, "3.3", "3.2", false},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is staged, which must give no swap even with consent.
    std::optional<TrovVersion> staged;
    if (c.staged) staged = v(*c.staged);
    EXPECT_EQ(Updates::swapAtQuit(c.systemAsked, c.automatic, c.asked, staged, v(c.installed)),
              c.swaps)
        << c.systemAsked << c.automatic << c.asked << " " << c.staged.value_or("none");
  }
}

}  // namespace
}  // namespace trov
