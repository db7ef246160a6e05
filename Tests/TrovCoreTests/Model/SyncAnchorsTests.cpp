/*
 * Runs two small on-disk stores against a temporary folder. One keeps a map from string keys to
 * anchors in anchors.json, next to a .anchors.lock file; the other records one vouched version in
 * anchor.json. A placeholder is "pending", alone or followed by a colon and a time in seconds; it
 * stands in until a real anchor comes and is not stored. Expected times are worked out from the
 * fixed moment t. The folder is optional in both stores, and passing none turns storing off.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/AnchorMemory.hpp"
#include "TrovCore/Model/LastAnchor.hpp"

using namespace trov;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
const Date t{std::chrono::seconds{1'700'000'000}};

// Reads the file directly instead of through LastAnchor::last, so a test sees what was really
// written. The file must exist by then, because the result of readFile is dereferenced.
std::map<std::string, std::string> stored(const fs::path& folder) {
  return json::decode<std::map<std::string, std::string>>(
      json::parse(*readFile(folder / "anchors.json")));
}
}  // namespace

TEST(LastAnchor, PlaceholdersKeysAndStartCursors) {
  EXPECT_EQ(LastAnchor::key("Office-Server", 7, -1), "office-server#7#-1");
  // The 900 ms are cut off, not rounded up.
  EXPECT_EQ(LastAnchor::pendingNow(Date{} + 1'700'000'000'900ms), "pending:1700000000");
  EXPECT_TRUE(LastAnchor::isPending(std::string("pending")));
  EXPECT_TRUE(LastAnchor::isPending(std::string("pending:12")));
  EXPECT_TRUE(LastAnchor::isPending(std::string("pending:")));
  EXPECT_FALSE(LastAnchor::isPending(std::string("pendingx")));
  EXPECT_FALSE(LastAnchor::isPending(std::string("")));
  EXPECT_FALSE(LastAnchor::isPending(std::nullopt));

  // The start is the placeholder's own time minus the overlap, held at zero: 1000 - 600 gives 400,
  // while 100 - 600 gives 0.
  EXPECT_EQ(LastAnchor::startFor("pending:1000", 600, t), "400.000000|0");
  EXPECT_EQ(LastAnchor::startFor("pending:100", 600, t), "0.000000|0");
  EXPECT_EQ(LastAnchor::startFor("pending:1000.5", 0.25, t), "1000.250000|0");
  // Text that does not read as a number, even one with a leading space, falls back to the given
  // moment: 1,700,000,000 - 600 = 1,699,999,400.
  EXPECT_EQ(LastAnchor::startFor("pending:abc", 600, t), "1699999400.000000|0");
  EXPECT_EQ(LastAnchor::startFor("pending: 5", 600, t), "1699999400.000000|0");
  EXPECT_EQ(LastAnchor::startFor("pending", 600, t), "1699999400.000000|0");
  // This one does not fall back to t as "abc" does; it ends at zero.
  EXPECT_EQ(LastAnchor::startFor("pending:nan", 600, t), "0.000000|0");
}

TEST(LastAnchor, KeepsRealAnchorsOnly) {
  test::TempDir dir;
  const auto folder = dir / "group";
  // Refused values must leave no trace, not even the lock file.
  for (const char* anchor : {"pending:5", "pending", ""}) LastAnchor::keep(anchor, "k", folder);
  EXPECT_FALSE(fs::exists(folder / ".anchors.lock"));
  EXPECT_FALSE(fs::exists(folder / "anchors.json"));

  LastAnchor::keep("c1", "k", folder);
  LastAnchor::keep("c2", "other", folder);
  EXPECT_EQ(LastAnchor::last("k", folder), "c1");
  EXPECT_EQ(LastAnchor::last("none", folder), std::nullopt);
  EXPECT_EQ(test::modeOf(folder / ".anchors.lock"), 0600u);

  // The same value again leaves the file untouched.
  const struct timespec old[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, (folder / "anchors.json").c_str(), old, 0);
  // The file was just dated to second 1, so a rewrite here would move its time to the present and
  // show up below.
  LastAnchor::keep("c1", "k", folder);
  struct stat st {};
  ::stat((folder / "anchors.json").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);

  LastAnchor::forgetAll(folder);
  EXPECT_EQ(LastAnchor::last("k", folder), std::nullopt);
  EXPECT_TRUE(fs::exists(folder / ".anchors.lock"));
  // Forgetting twice is allowed: the second call finds no anchors left.
  LastAnchor::forgetAll(folder);

  LastAnchor::keep("c1", "k", std::nullopt);
  EXPECT_EQ(LastAnchor::last("k", std::nullopt), std::nullopt);
  LastAnchor::forgetAll(std::nullopt);
}

TEST(LastAnchor, AnswerPrefersTheServiceThenTheLastThenAPlaceholder) {
  test::TempDir dir;
  const auto folder = dir / "group";
  EXPECT_EQ(LastAnchor::answer(std::nullopt, "k", folder, t), "pending:1700000000");
  EXPECT_FALSE(fs::exists(folder / "anchors.json"));
  // A placeholder from the service is not passed on; a new one is made from t.
  EXPECT_EQ(LastAnchor::answer(std::string("pending:4"), "k", folder, t), "pending:1700000000");
  EXPECT_EQ(LastAnchor::answer(std::string("cur"), "k", folder, t), "cur");
  EXPECT_EQ(stored(folder).at("k"), "cur");
  // An empty string counts as no answer, so the stored "cur" comes back.
  EXPECT_EQ(LastAnchor::answer(std::string(""), "k", folder, t), "cur");
  EXPECT_EQ(LastAnchor::answer(std::nullopt, "k", std::nullopt, t), "pending:1700000000");
}

TEST(LastAnchor, BadFileReadsAsEmptyAndIsReplaced) {
  test::TempDir dir;
  // The last text is valid JSON, but its value is a number where a string is needed.
  for (const char* bad : {"garbage", "[]", R"({"k":1})"}) {
    dir.write("anchors.json", bad);
    EXPECT_EQ(LastAnchor::last("k", dir.path()), std::nullopt) << bad;
  }
  LastAnchor::keep("c", "new", dir.path());
  EXPECT_EQ(stored(dir.path()), (std::map<std::string, std::string>{{"new", "c"}}));
}

TEST(LastAnchor, ProcessesKeepingAtOnceLoseNoAnchor) {
  test::TempDir dir;
  const auto folder = dir / "group";
  constexpr int processes = 4, each = 25;
  // The process and loop numbers make 4 * 25 = 100 distinct keys. Each keep has to preserve the
  // other entries of the shared file, so two processes overlapping without exclusion would leave
  // fewer than 100.
  ASSERT_TRUE(test::inChildProcesses(processes, [&](int p) {
    for (int i = 0; i < each; ++i) {
      LastAnchor::keep("c" + std::to_string(i), LastAnchor::key("https://trov", p, i), folder);
    }
    return true;
  }));
  EXPECT_EQ(stored(folder).size(), static_cast<size_t>(processes * each));
}

TEST(AnchorMemory, VouchesForOneVersion) {
  test::TempDir dir;
  const auto folder = dir / "group";
  // An empty version counts as vouched for already, yet vouching for it is refused and does not
  // even create the folder.
  EXPECT_TRUE(AnchorMemory::hasVouched("", folder));
  EXPECT_FALSE(AnchorMemory::vouch("", folder, t));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(AnchorMemory::hasVouched("2.1", folder));

  EXPECT_TRUE(AnchorMemory::vouch("2.1", folder, t + 250ms));
  EXPECT_TRUE(AnchorMemory::hasVouched("2.1", folder));
  // The whole text has to match; compared as numbers, 2.1 and 2.10 would be equal.
  EXPECT_FALSE(AnchorMemory::hasVouched("2.10", folder));
  EXPECT_EQ(test::modeOf(folder / "anchor.json"), 0600u);
  const auto j = json::parse(*readFile(folder / "anchor.json"));
  // The moment keeps its fraction and is counted from a later zero point, so 721,692,800.25 is
  // stored here.
  EXPECT_DOUBLE_EQ(j["at"].get<double>(), 1'700'000'000.25 - 978'307'200);

  AnchorMemory::forget(folder);
  EXPECT_FALSE(AnchorMemory::hasVouched("2.1", folder));

  // A matching version is not enough: the moment must be present, be a number and not be as huge
  // as 4e18.
  for (const char* bad : {"nope", R"({"version":"2.1"})", R"({"version":"2.1","at":"x"})",
                          R"({"version":"2.1","at":4e18})"}) {
    dir.write("group/anchor.json", bad);
    EXPECT_FALSE(AnchorMemory::hasVouched("2.1", folder)) << bad;
  }
  // Without a folder the two calls differ: the question says yes, the attempt to record says no.
  EXPECT_TRUE(AnchorMemory::hasVouched("2.1", std::nullopt));
  EXPECT_FALSE(AnchorMemory::vouch("2.1", std::nullopt, t));
  AnchorMemory::forget(std::nullopt);
}
