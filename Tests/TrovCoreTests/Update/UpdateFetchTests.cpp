#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "Platform/Files.hpp"
#include "Platform/ZipArchive.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovCore/Update/UpdateFetch.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "UpdateFixtures.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Entry = ZipArchive::Entry;

using test::version;

struct FetchRig {
  test::TempDir temp;
  test::FeedServer server;
  std::unique_ptr<HttpSession> session = test::FeedServer::session();
  fs::path folder = temp / "Update";
  UpdateFetch fetcher{folder, *session, test::SigningKeys::shared().keyring,
                      ZipArchive::Limits{.mostBytes = 1'048'576, .mostEntries = 100}};

  // Serves the archive at /Trov.zip and gives the feed that announces it.
  UpdateFeed publish(const std::string& archive, const char* number = "3.3") {
    server.answer("/Trov.zip", {.body = archive});
    return UpdateFeed{version(number),
                      server.url("/Trov.zip"),
                      static_cast<std::int64_t>(archive.size()),
                      FileHasher::sha256(archive),
                      std::nullopt,
                      std::nullopt};
  }
  std::string zipOf(const fs::path& bundle) {
    const fs::path zip = temp / "made.zip";
    ZipArchive::pack(bundle, zip);
    return *readFile(zip);
  }
  std::string zipOf(const std::vector<Entry>& entries) {
    const fs::path zip = temp / "made.zip";
    ZipArchive::write(zip, entries);
    return *readFile(zip);
  }
  std::string bundleZip(const char* version) {
    const fs::path build = temp / ("build-" + std::string(version));
    return zipOf(test::makeBundle(build / "Trov.app", {.version = version}));
  }
  // What the staging threw, as its phrase; empty when it staged.
  std::string stageProblem(const UpdateFeed& feed) {
    try {
      fetcher.stage(feed, {}, {});
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

TEST(UpdateFetchTests, TheFeedIsReadOnlyFromA200Answer) {
  FetchRig rig;
  rig.server.answer(
      "/downloads/latest.json",
      {.body = test::feedJSON("3.3", rig.server.url("/a.zip"), 10, std::string(64, 'a'))});
  EXPECT_EQ(rig.fetcher.feed(rig.server.url("/downloads/latest.json"), {}).version, version("3.3"));
  for (int status : {304, 206, 500}) {
    rig.server.answer("/downloads/latest.json", {.status = status, .body = "{}"});
    try {
      rig.fetcher.feed(rig.server.url("/downloads/latest.json"), {});
      ADD_FAILURE() << status;
    } catch (const UpdateFetch::Problem& p) {
      EXPECT_EQ(p.text(), "the site answered " + std::to_string(status));
    }
  }
  // The build must come from the feed's own host.
  rig.server.answer(
      "/downloads/latest.json",
      {.body = test::feedJSON("3.3", "https://localhost/a.zip", 10, std::string(64, 'a'))});
  EXPECT_THROW(rig.fetcher.feed(rig.server.url("/downloads/latest.json"), {}), UpdateFeed::Problem);
}

TEST(UpdateFetchTests, AStagedBuildReplacesTheLastAndLeavesNoWorkingFolder) {
  FetchRig rig;
  std::mutex mutex;
  std::vector<double> said;
  const auto progress = [&](double f) {
    std::lock_guard lock(mutex);
    said.push_back(f);
  };
  EXPECT_EQ(rig.fetcher.stage(rig.publish(rig.bundleZip("3.3")), progress, {}), version("3.3"));
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(said.begin(), said.end()));
  EXPECT_EQ(test::namesIn(rig.folder), std::vector<std::string>{"Trov.app"});
  EXPECT_EQ(UpdateVerify::version(rig.fetcher.stagedApp()), version("3.3"));

  rig.fetcher.stage(rig.publish(rig.bundleZip("3.4"), "3.4"), {}, {});
  EXPECT_EQ(test::namesIn(rig.folder), std::vector<std::string>{"Trov.app"});
  EXPECT_EQ(UpdateVerify::version(rig.fetcher.stagedApp()), version("3.4"));
}

TEST(UpdateFetchTests, ABadDownloadNeverReplacesTheStagedBuild) {
  struct Case {
    const char* what;
    std::function<UpdateFeed(FetchRig&)> publish;
    std::string problem;  // a prefix of the phrase
  };
  const std::vector<Case> cases = {
      {"a wrong hash",
       [](FetchRig& r) {
         auto feed = r.publish(r.bundleZip("3.4"), "3.4");
         feed.sha256 = std::string(64, 'A');
         return feed;
       },
       "the download did not match the published hash"},
      {"shorter than published",
       [](FetchRig& r) {
         auto feed = r.publish(r.bundleZip("3.4"), "3.4");
         ++feed.bytes;
         return feed;
       },
       "the download is "},
      {"longer than published: stopped as the bytes arrive",
       [](FetchRig& r) {
         auto feed = r.publish(r.bundleZip("3.4"), "3.4");
         --feed.bytes;
         return feed;
       },
       "the download is "},
      {"not found",
       [](FetchRig& r) {
         auto feed = r.publish(r.bundleZip("3.4"), "3.4");
         feed.url = r.server.url("/missing.zip");
         return feed;
       },
       "the download answered 404"},
      {"of another version", [](FetchRig& r) { return r.publish(r.bundleZip("3.5"), "3.4"); },
       "the download is 3.5, not 3.4"},
      {"not signed",
       [](FetchRig& r) {
         return r.publish(r.zipOf(test::makeBundle(r.temp / "unsigned/Trov.app",
                                                   {.version = "3.4", .sign = false})),
                          "3.4");
       },
       "the download is not a signed, notarized Trov: it is not signed at all"},
  };
  for (const auto& c : cases) {
    FetchRig rig;
    rig.fetcher.stage(rig.publish(rig.bundleZip("3.3")), {}, {});
    const UpdateFeed feed = c.publish(rig);
    const std::string problem = rig.stageProblem(feed);
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.what << ": " << problem;
    EXPECT_EQ(test::namesIn(rig.folder), std::vector<std::string>{"Trov.app"}) << c.what;
    EXPECT_EQ(UpdateVerify::version(rig.fetcher.stagedApp()), version("3.3")) << c.what;
  }
  // The size problems name both sizes.
  FetchRig rig;
  auto feed = rig.publish("0123456789");
  feed.bytes = 11;
  EXPECT_EQ(rig.stageProblem(feed), "the download is 10 bytes, not 11");
  feed.bytes = 9;
  EXPECT_EQ(rig.stageProblem(feed), "the download is 10 bytes, not 9");
}

TEST(UpdateFetchTests, HostileArchivesAreRefusedWithNothingWrittenOutside) {
  FetchRig probe;
  const std::string outside = (probe.temp / "outside").string();
  const std::string app = "Trov.app/Contents/MacOS/Trov";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string problem;
  };
  // A link whose name seems 41 folders deep lands 1 deep, its target
  // climbing far out of the working folder.
  std::string padded = "Trov.app/Contents/";
  std::string climb;
  for (int i = 0; i < 40; ++i) {
    padded += "./";
    climb += "../";
  }
  const std::vector<Case> cases = {
      {"a name that climbs out", {{.name = "../../../outside"}}, "the zip would not unpack"},
      {"a link padded with ./ that climbs out",
       {{.name = padded + "Info.plist", .type = Entry::Type::link, .target = climb + "dev/zero"}},
       "the zip would not unpack"},
      {"an absolute name", {{.name = outside}}, "the zip would not unpack"},
      {"a link that leaves the bundle, then a write through it",
       {{.name = "Trov.app", .type = Entry::Type::folder, .mode = 0755},
        {.name = "Trov.app/up", .type = Entry::Type::link, .target = "../../../.."},
        {.name = "Trov.app/up/outside"}},
       "the zip would not unpack"},
      {"a link inside, then a write through it",
       {{.name = "Trov.app/Contents", .type = Entry::Type::folder, .mode = 0755},
        {.name = "Trov.app/in", .type = Entry::Type::link, .target = "Contents"},
        {.name = "Trov.app/in/x"}},
       "the zip would not unpack"},
      {"a link to an absolute path",
       {{.name = "Trov.app/etc", .type = Entry::Type::link, .target = "/etc"}},
       "the zip would not unpack"},
      {"Trov.app as a link",
       {{.name = "real.app/Contents", .type = Entry::Type::folder, .mode = 0755},
        {.name = "Trov.app", .type = Entry::Type::link, .target = "real.app"}},
       "the zip would not unpack"},
      {"Trov.app as a file",
       {{.name = "Trov.app", .data = "x"}},
       "the download has no Trov.app in it"},
      {"Trov.app nested in a folder",
       {{.name = "build/" + app, .mode = 0755, .data = "x"}},
       "the download has no Trov.app in it"},
      {"a bomb",
       {{.name = app, .mode = 0755, .data = std::string(2'000'000, '\0')}},
       "the zip would not unpack"},
  };
  for (const auto& c : cases) {
    FetchRig rig;
    EXPECT_EQ(rig.stageProblem(rig.publish(rig.zipOf(c.entries))), c.problem) << c.what;
    EXPECT_EQ(test::namesIn(rig.temp.path()), (std::vector<std::string>{"Update", "made.zip"}))
        << c.what;
    EXPECT_TRUE(test::namesIn(rig.folder).empty()) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
  }
}

TEST(UpdateFetchTests, ProgressMovesInStepsOfMoreThanTwoPercent) {
  struct Case {
    const char* what;
    std::int64_t bytes;
    std::vector<std::pair<std::int64_t, std::int64_t>> writes;  // written, expected
    std::vector<double> said;
  };
  const std::vector<Case> cases = {
      {"against the announced length", 1, {{2, 100}, {3, 100}, {4, 100}, {50, 100}}, {0.03, 0.5}},
      {"against the feed's size without a length", 100, {{1, -1}, {25, -1}}, {0.25}},
      {"neither known", 0, {{10, -1}, {20, 0}}, {}},
      {"more than expected, said once", 100, {{150, 100}, {160, 100}}, {1.0}},
  };
  for (const auto& c : cases) {
    std::vector<double> said;
    UpdateFetch::DownloadWatcher watcher(c.bytes, [&](double f) { said.push_back(f); });
    for (const auto& [written, expected] : c.writes) watcher.didWrite(written, expected);
    EXPECT_EQ(said, c.said) << c.what;
  }
}

}  // namespace
}  // namespace trov
