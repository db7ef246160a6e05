/*
 * Runs the update fetcher end to end against a local TLS server, with signing keys made for the
 * run. Most tests build a FetchRig, have its server answer a path, hand the fetcher a matching or
 * deliberately wrong feed, then compare the thrown phrase and what is left in the Update folder.
 * Refusals must leave that folder as it was: empty, or still holding the build staged before. The
 * later tests run the fetcher under strict network limits, as an unprivileged user, or in a child
 * process that gets killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <mutex>

#include "Platform/Files.hpp"
#include "Platform/ZipArchive.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovCore/Update/UpdateFetch.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovCore/Update/Updates.hpp"
#include "UpdateFixtures.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Entry = ZipArchive::Entry;
using namespace std::chrono_literals;

using test::version;

// Declaration order matters here. The fetcher's initializer reads folder, session and network, so
// these are declared above it and are ready when it is built; being last, it is also destroyed
// first, while the session it was given still exists.
struct FetchRig {
  explicit FetchRig(UpdateFetch::NetworkLimits network = {}) : network(network) {}

  test::TempDir temp;
  test::FeedServer server;
  std::unique_ptr<HttpSession> session = test::FeedServer::session();
  fs::path folder = temp / "Update";
  UpdateFetch::NetworkLimits network;
  // The archive limits are small so that tests can pass them cheaply: the bomb below unpacks to
  // 2,000,000 bytes against 1,048,576, and the crowded archive holds 101 entries against 100.
  // Bundles meant to stage must stay under both.
  UpdateFetch fetcher{folder, *session, test::SigningKeys::shared().keyring,
                      ZipArchive::Limits{.mostBytes = 1'048'576, .mostEntries = 100}, network};

  // Serves the archive at /Trov.zip and gives the feed that announces it.
  UpdateFeed publish(const std::string& archive, const char* number = "3.3") {
    // Size and hash are taken from the same bytes that are served, so the feed is right until a
    // test changes a field. Publishing again in the same rig replaces the earlier archive at this
    // path.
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
  // Writes the entries as given, without a bundle on disk, which is how tests get names and links
  // that packing a real folder would not give. The file stays behind as made.zip, and some tests
  // count on finding it there.
  std::string zipOf(const std::vector<Entry>& entries) {
    const fs::path zip = temp / "made.zip";
    ZipArchive::write(zip, entries);
    return *readFile(zip);
  }
  std::string bundleZip(const char* version) {
    // One build folder per version keeps two bundles in the same rig apart; makeBundle creates a
    // symlink and would throw if it were already there.
    const fs::path build = temp / ("build-" + std::string(version));
    return zipOf(test::makeBundle(build / "Trov.app", {.version = version}));
  }
  // What the staging threw, as its phrase; empty when it staged.
  std::string stageProblem(const UpdateFeed& feed) {
    // Any standard exception is turned into its text, so a test can compare phrases without caring
    // which part of the staging refused. An exception with an empty text would look like success.
    try {
      fetcher.stage(feed, {}, {});
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  // What reading the feed at `path` threw, as its phrase; empty when it read.
  std::string feedProblem(const std::string& path = "/downloads/latest.json") {
    try {
      fetcher.feed(server.url(path), {});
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
  // A 206 is a success code too, but may carry only part of a file, so it must be refused like the
  // rest. The catch names UpdateFetch::Problem, so another exception type fails the test as well.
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
  // The lock lets the callback run on a thread other than the test's. The checks below read the
  // list without it, which relies on no progress being reported once stage has returned.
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

  // The second staging goes into the same folder, so it must take the place of 3.3 instead of
  // failing on the existing Trov.app or leaving a second one beside it.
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
  // Each case starts from a correct feed and spoils one thing, so the phrase shows which check
  // stopped it. The two size cases compare only a prefix because the size of a packed bundle is
  // not fixed; the full wording is checked after the loop with a ten-byte body.
  const std::vector<Case> cases = {
      {"a wrong hash",
       [](FetchRig& r) {
         // The replacement hash has the right length and only hex digits, so it fails by not
         // matching the archive, not by being malformed.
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
      {"signed as the shipping build, its Info.plist naming another",
       [](FetchRig& r) {
         // The plist is rewritten first and the bundle signed again afterwards under the shipping
         // identifier. The signature therefore holds, and only the comparison with the name in
         // Info.plist can refuse this build.
         const fs::path app = test::makeBundle(r.temp / "renamed/Trov.app", {.version = "3.4"});
         writeFileAtomically(app / "Contents/Info.plist",
                             test::infoPlist({{"CFBundleIdentifier", "example.trov.beta"},
                                              {"CFBundleShortVersionString", "3.4"}}));
         const auto& keys = test::SigningKeys::shared();
         CodeSignature::sign(app, "example.trov.mac", Updates::team, keys.team);
         CodeSignature::notarize(app, keys.notary);
         return r.publish(r.zipOf(app), "3.4");
       },
       "the download's Info.plist names \"example.trov.beta\", not example.trov.mac"},
      {"not signed",
       [](FetchRig& r) {
         return r.publish(r.zipOf(test::makeBundle(r.temp / "unsigned/Trov.app",
                                                   {.version = "3.4", .sign = false})),
                          "3.4");
       },
       "the download is not a signed, notarized Trov: it is not signed at all"},
  };
  for (const auto& c : cases) {
    // A fresh rig with 3.3 already staged for each case: the old build has to survive the refusal,
    // and no case can lean on what another one left.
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
  // Ten bytes that are not a zip at all. Getting the size phrase shows that the length is compared
  // before anything tries to unpack the download.
  auto feed = rig.publish("0123456789");
  feed.bytes = 11;
  EXPECT_EQ(rig.stageProblem(feed), "the download is 10 bytes, not 11");
  feed.bytes = 9;
  EXPECT_EQ(rig.stageProblem(feed), "the download is 10 bytes, not 9");
}

TEST(UpdateFetchTests, HostileArchivesAreRefusedWithNothingWrittenOutside) {
  // This rig only lends a temporary folder that lives as long as the test, giving an absolute path
  // that is writable and that nothing else should create.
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
  // Forty steps up lead past the root from any folder less than forty deep, and .. at the root
  // stays there, so the target would end at /dev/zero if the link were made.
  std::string climb;
  for (int i = 0; i < 40; ++i) {
    padded += "./";
    climb += "../";
  }
  // A refusal says the unpacker's own reason, every name in it quoted.
  const std::vector<Case> cases = {
      {"a name that climbs out",
       {{.name = "../../../outside"}},
       "the zip would not unpack (\"../../../outside\" is not a plain name)"},
      {"a link padded with ./ that climbs out",
       {{.name = padded + "Info.plist", .type = Entry::Type::link, .target = climb + "dev/zero"}},
       "the zip would not unpack (\"" + padded + "Info.plist\" is not a plain name)"},
      {"an absolute name",
       {{.name = outside}},
       "the zip would not unpack (\"" + outside + "\" is not a plain name)"},
      {"a link that leaves the bundle, then a write through it",
       {{.name = "Trov.app", .type = Entry::Type::folder, .mode = 0755},
        {.name = "Trov.app/up", .type = Entry::Type::link, .target = "../../../.."},
        {.name = "Trov.app/up/outside"}},
       "the zip would not unpack (\"Trov.app/up\" points outside its folder)"},
      {"a link inside, then a write through it",
       {{.name = "Trov.app/Contents", .type = Entry::Type::folder, .mode = 0755},
        {.name = "Trov.app/in", .type = Entry::Type::link, .target = "Contents"},
        {.name = "Trov.app/in/x"}},
       "the zip would not unpack (\"Trov.app/in/x\": "},
      {"a link to an absolute path",
       {{.name = "Trov.app/etc", .type = Entry::Type::link, .target = "/etc"}},
       "the zip would not unpack (\"Trov.app/etc\" points outside its folder)"},
      {"a link whose name would start a log line of its own",
       {{.name = "Trov.app/x\n9 Mar 2025, 10:00:00  Updates: Trov is now 9.9",
         .type = Entry::Type::link,
         .target = "/etc"}},
       "the zip would not unpack (\"Trov.app/x\\n9 Mar 2025, 10:00:00  Updates: Trov is now "
       "9.9\" points outside its folder)"},
      {"Trov.app as a link",
       {{.name = "real.app/Contents", .type = Entry::Type::folder, .mode = 0755},
        {.name = "Trov.app", .type = Entry::Type::link, .target = "real.app"}},
       "the zip would not unpack (\"Trov.app\" is a link at the top of the archive)"},
      {"Trov.app as a file",
       {{.name = "Trov.app", .data = "x"}},
       "the download has no Trov.app in it"},
      {"Trov.app nested in a folder",
       {{.name = "build/" + app, .mode = 0755, .data = "x"}},
       "the download has no Trov.app in it"},
      {"a bomb",
       {{.name = app, .mode = 0755, .data = std::string(2'000'000, '\0')}},
       "the zip would not unpack (the archive unpacks to too much)"},
      {"too many entries",
       [] {
         std::vector<Entry> many;
         for (int i = 0; i < 101; ++i) many.push_back({.name = "Trov.app/" + std::to_string(i)});
         return many;
       }(),
       "the zip would not unpack (the archive holds too many entries)"},
  };
  for (const auto& c : cases) {
    FetchRig rig;
    const std::string problem = rig.stageProblem(rig.publish(rig.zipOf(c.entries)));
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.what;
    // Names come from the archive, so a raw line break in one would split the message in two. The
    // case with a newline in its name expects it written as a backslash and an n.
    EXPECT_EQ(problem.find('\n'), std::string::npos) << c.what;
    // An entry that climbed out of Update would show up in this listing beside it. namesIn sorts
    // by byte value, which puts the capital U before the small m.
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
  // In the first case the announced 100 wins over the feed's 1: 2% is not more than two points
  // above zero, 3% is said, 4% is only one point further, and 50% is said. A length of -1 or 0
  // counts as unknown. In the last, 150 of 100 is capped at 1.0, and 160 gives 1.0 again, so
  // nothing new is said.
  const std::vector<Case> cases = {
      {"against the announced length", 1, {{2, 100}, {3, 100}, {4, 100}, {50, 100}}, {0.03, 0.5}},
      {"against the feed's size without a length", 100, {{1, -1}, {25, -1}}, {0.25}},
      {"neither known", 0, {{10, -1}, {20, 0}}, {}},
      {"more than expected, said once", 100, {{150, 100}, {160, 100}}, {1.0}},
  };
  for (const auto& c : cases) {
    // The watcher is driven directly, without a server. The fractions are compared exactly, so
    // they must come out as the same doubles as the literals.
    std::vector<double> said;
    UpdateFetch::DownloadWatcher watcher(c.bytes, [&](double f) { said.push_back(f); });
    for (const auto& [written, expected] : c.writes) watcher.didWrite(written, expected);
    EXPECT_EQ(said, c.said) << c.what;
  }
}

// The limits the tests below set: a feed of at most 256 KiB within 2 s, each
// call at no less than 1,000 bytes a second over each half second, a build
// as long as it keeps to that.
const UpdateFetch::NetworkLimits kTight{
    .mostFeedBytes = 262'144,
    .feed = {.deadline = 2s, .leastRate = 1'000, .over = 0.5s},
    .download = {.deadline = std::nullopt, .leastRate = 1'000, .over = 0.5s},
};

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process: it never falls, so
// a difference between two readings shows only growth beyond the earlier peak.
long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(UpdateFetchTests, TheFeedMayNotGrowDragOnOrTrickle) {
  struct Case {
    const char* what;
    test::FeedServer::Answer answer;
    std::string problem;
  };
  // The second case has no Content-Length, so the size limit must also hold on the bytes as they
  // arrive. One byte every 50 ms is about 20 bytes a second, far below 1,000. 200 bytes every 50
  // ms is about 4,000 a second, which passes the rate but reaches only some 8,000 bytes in 2 s, so
  // the deadline stops it and not the size.
  const std::vector<Case> cases = {
      {"300 MB at full speed",
       {.piece = 65'536, .bytes = 300 * 1'048'576},
       "the version file is larger than 262144 bytes"},
      {"300 MB without a length",
       {.sendLength = false, .piece = 65'536, .bytes = 300 * 1'048'576},
       "the version file is larger than 262144 bytes"},
      {"a byte every 50 ms, without end",
       {.piece = 1, .every = 50ms},
       "the version file came in slower than 1000 bytes a second"},
      {"fast enough, but without end",
       {.piece = 200, .every = 50ms},
       "the version file took longer than 2 seconds"},
  };
  for (const auto& c : cases) {
    FetchRig rig(kTight);
    rig.server.answer("/downloads/latest.json", c.answer);
    // Read after the rig exists, so the server and session are already in the baseline. The server
    // streams small pieces, so its side does not hold the 300 MB either.
    const long before = peakResidentKiB();
    EXPECT_EQ(rig.feedProblem(), c.problem) << c.what;
    // Nothing like the answer's size was ever held.
    EXPECT_LT(peakResidentKiB() - before, 64 * 1024) << c.what;
  }
  // The standard bounds: a few hundred KiB, a minute, 512 bytes a second;
  // a build as long as it keeps to 4,096 bytes a second, a few redirects.
  const UpdateFetch::NetworkLimits standard;
  EXPECT_EQ(standard.mostFeedBytes, 262'144);
  EXPECT_EQ(standard.feed.deadline, 60s);
  // The deadline is optional, and an empty one means no time limit: for a build only the minimum
  // rate applies.
  EXPECT_FALSE(standard.download.deadline);
  EXPECT_EQ(standard.download.leastRate, 4'096);
  EXPECT_EQ(standard.mostRedirects, 10);
}

TEST(UpdateFetchTests, TheDownloadMayNotDragOnOrTrickle) {
  struct Case {
    const char* what;
    test::FeedServer::Answer answer;
    std::string problem;
  };
  // The middle case sends 14,000 bytes in 70 pieces of 200, 50 ms apart: at least 3.5 s, past the
  // feed's 2 s, yet about 4,000 bytes a second. Its hash refusal proves that the whole body came
  // in.
  const std::vector<Case> cases = {
      {"a byte every 50 ms",
       {.piece = 1, .every = 50ms, .bytes = 1'000'000},
       "the download came in slower than 1000 bytes a second"},
      // A slow link brings a build in, however long that takes: this one
      // takes longer than the feed may, and is only refused for its hash.
      {"fast enough, for longer than a feed may take",
       {.piece = 200, .every = 50ms, .bytes = 14'000},
       "the download did not match the published hash"},
      {"300 MB for a published million",
       {.piece = 65'536, .bytes = 300 * 1'048'576},
       "the download is "},
  };
  for (const auto& c : cases) {
    FetchRig rig(kTight);
    rig.server.answer("/Trov.zip", c.answer);
    // The published size is the answer's own, capped at a million. For the 14,000-byte answer it
    // is therefore exact, which lets that download get past the size check to the hash; the 300 MB
    // answer is far over it.
    const UpdateFeed feed{version("3.3"),
                          rig.server.url("/Trov.zip"),
                          c.answer.bytes < 1'000'000 ? c.answer.bytes : 1'000'000,
                          std::string(64, 'a'),
                          std::nullopt,
                          std::nullopt};
    const std::string problem = rig.stageProblem(feed);
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.what << ": " << problem;
    EXPECT_TRUE(test::namesIn(rig.folder).empty()) << c.what;
  }
}

// Release servers hand downloads to other hosts: a redirect is followed to
// any https address (the hash and the signature decide what is accepted), a
// few times, and never to another scheme.
TEST(UpdateFetchTests, RedirectsAreFollowedToAnyHttpsAddressAFewTimesAndNeverToPlainHttp) {
  FetchRig rig;
  const std::string port = std::to_string(rig.server.port());
  // The same server under another host name.
  auto elsewhere = [&](const std::string& path) { return "https://localhost:" + port + path; };
  auto plain = [&](const std::string& path) { return "http://127.0.0.1:" + port + path; };
  rig.server.answer(
      "/downloads/other.json",
      {.body = test::feedJSON("3.3", rig.server.url("/Trov.zip"), 10, std::string(64, 'a'))});
  rig.server.answer("/downloads/latest.json",
                    {.status = 302, .location = elsewhere("/downloads/other.json")});
  EXPECT_EQ(rig.feedProblem(), "");
  rig.server.answer("/downloads/latest.json",
                    {.status = 302, .location = plain("/downloads/other.json")});
  EXPECT_EQ(rig.feedProblem(), "the version file was redirected to \"" +
                                   plain("/downloads/other.json") + "\", which is not https");
  rig.server.answer("/loop", {.status = 302, .location = rig.server.url("/loop")});
  EXPECT_EQ(rig.feedProblem("/loop"), "the version file was redirected more than 10 times");
  // The first request plus ten followed redirects make eleven; the redirect in the eleventh answer
  // is refused without another request.
  EXPECT_EQ(rig.server.requests("/loop"), 11);

  // The same for the build.
  UpdateFeed feed = rig.publish(rig.bundleZip("3.3"));
  // Only the address changes. Size and hash still describe the archive at /Trov.zip, so the
  // staging succeeds once the redirect leads there.
  feed.url = rig.server.url("/moved.zip");
  rig.server.answer("/moved.zip", {.status = 301, .location = plain("/Trov.zip")});
  EXPECT_EQ(rig.stageProblem(feed),
            "the download was redirected to \"" + plain("/Trov.zip") + "\", which is not https");
  rig.server.answer("/moved.zip", {.status = 301, .location = elsewhere("/Trov.zip")});
  EXPECT_EQ(rig.stageProblem(feed), "");
  EXPECT_EQ(test::namesIn(rig.folder), std::vector<std::string>{"Trov.app"});
}

TEST(UpdateFetchTests, TheDownloadComesInInsideItsWorkingFolder) {
  FetchRig rig;
  rig.server.answer("/Trov.zip", {.piece = 65'536, .bytes = 4 * 1'048'576});
  const UpdateFeed feed{version("3.3"), rig.server.url("/Trov.zip"),
                        4 * 1'048'576,  std::string(64, 'a'),
                        std::nullopt,   std::nullopt};
  std::vector<std::string> seen;
  std::mutex mutex;
  try {
    // The callback runs while the download is still going on, the only time its file can be seen.
    // It keeps the first listing that is not empty; later calls would add the same names again.
    rig.fetcher.stage(feed,
                      [&](double) {
                        std::lock_guard lock(mutex);
                        if (!seen.empty()) return;
                        for (const auto& work : test::namesIn(rig.folder)) {
                          for (const auto& name : test::namesIn(rig.folder / work))
                            seen.push_back(work + "/" + name);
                        }
                      },
                      {});
  } catch (const UpdateVerify::Problem&) {
    // not a build at all: only where it came in counts here
  }
  // Exactly one entry means one working folder with one file in it, so the download was not first
  // written elsewhere and then moved in.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().rfind("work-", 0), 0u) << seen.front();
  EXPECT_NE(seen.front().find("/trov-download-"), std::string::npos) << seen.front();
  EXPECT_TRUE(test::namesIn(rig.folder).empty());
}

// A refused zip may leave a folder of mode 0555 behind, which its own user
// cannot empty as it is; the staging must still leave no working folder.
TEST(UpdateFetchTests, AZipThatLeavesAFolderItsUserMayNotWriteLeavesNoWorkingFolder) {
  // Root ignores permission bits, so a folder of mode 0555 would hinder nothing. The case needs a
  // user whom the mode really stops.
  const auto person = test::unprivilegedPerson();
  if (!person) GTEST_SKIP() << "runs as root and there is no user nobody to act as";
  // The link to /etc is what gets the archive refused. It comes last, after the read-only folders
  // and the file inside them.
  const std::vector<Entry> entries = {
      {.name = "Trov.app", .type = Entry::Type::folder, .mode = 0555},
      {.name = "Trov.app/Contents", .type = Entry::Type::folder, .mode = 0555},
      {.name = "Trov.app/Contents/a", .data = "a"},
      {.name = "Trov.app/Contents/etc", .type = Entry::Type::link, .target = "/etc"},
  };
  // The staging runs as the person, in a process of its own: the server, the
  // session and the folders are all made there.
  EXPECT_TRUE(test::asPerson(*person, [&] {
    // Results travel back as a return value and a line on stderr, because a failed expectation
    // recorded in another process would not reach this one.
    FetchRig rig;
    const std::string zip = rig.zipOf(entries);
    // What the zip leaves when unpacked by itself.
    createFolder(rig.temp / "scratch");
    try {
      ZipArchive::unpack(rig.temp / "made.zip", rig.temp / "scratch");
    } catch (const ZipArchive::ArchiveError&) {
    }
    struct stat info {};
    // Checks the premise: the refused zip really leaves a 0555 folder behind. Without it the test
    // could pass on an unpacker that never made one. The mask drops the file type bits from the
    // mode.
    const bool locked = ::stat((rig.temp / "scratch/Trov.app/Contents").c_str(), &info) == 0 &&
                        (info.st_mode & 0777) == 0555;
    const std::string problem = rig.stageProblem(rig.publish(zip));
    const auto left = test::namesIn(rig.folder);
    if (!locked || problem.rfind("the zip would not unpack (", 0) != 0 || !left.empty()) {
      std::cerr << "locked " << locked << ", problem " << problem << ", left " << left.size()
                << "\n";
      return false;
    }
    removeTree(rig.temp / "scratch");
    return true;
  }));
}

// What a staging cut short left (Trov was killed: its clean-up never ran)
// goes when the updater next starts, folders its user may not write
// included; the staged build and the swap script stay.
TEST(UpdateFetchTests, ClearingLeftoversTakesAwayEveryWorkingFolderAndNothingElse) {
  const auto person = test::unprivilegedPerson();
  if (!person) GTEST_SKIP() << "runs as root and there is no user nobody to act as";
  test::TempDir temp;
  const fs::path folder = temp / "Update";
  // All files are written before any mode is tightened, and the inner folder is changed before the
  // outer one: once Trov.app has mode 0, an ordinary user can no longer reach Contents through it.
  temp.write("Update/work-1/unpacked/Trov.app/Contents/a", "a");
  temp.write("Update/work-2/trov-download-AbC123", "half a download");
  temp.write("Update/Trov.app/Contents/Info.plist", "staged");
  temp.write("Update/swap.sh", "#!/bin/sh\n");
  ::chmod((folder / "work-1/unpacked/Trov.app/Contents").c_str(), 0555);
  ::chmod((folder / "work-1/unpacked/Trov.app").c_str(), 0);
  test::handOver(*person, temp.path());
  std::unique_ptr<HttpSession> session = test::FeedServer::session();
  // An empty keyring will do, as clearing leftovers goes by what lies in the folder and verifies
  // no build.
  const UpdateFetch fetcher{folder, *session, {}};
  EXPECT_TRUE(test::asPerson(*person, [&] {
    fetcher.clearLeftovers();
    return true;
  }));
  EXPECT_EQ(test::namesIn(folder), (std::vector<std::string>{"Trov.app", "swap.sh"}));
}

// Killed while it unpacks, the program takes the unpacking with it, and
// what was unpacked goes at the next clearing.
TEST(UpdateFetchTests, AStagingKilledWhileItUnpacksLeavesNothingRunningOrBehind) {
  test::TempDir temp;
  const fs::path folder = temp / "Update";
  const fs::path work = folder / "work-KILLED";
  createFolder(work / "unpacked");
  const fs::path archive = work / "Trov.zip";
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does. The
  // unpacking is thus sure to be still running when the program is killed.
  ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);  // an unpacking that waits
  std::unique_ptr<HttpSession> session = test::FeedServer::session();
  const UpdateFetch fetcher{folder, *session, {}};
  const pid_t trov = ::fork();
  ASSERT_GE(trov, 0);
  // The child must not return into the test runner. It swallows exceptions and leaves through
  // _exit, which runs no destructors, so its copy of TempDir cannot delete the folder the parent
  // still checks.
  if (trov == 0) {
    try {
      fetcher.unzip(archive, work / "unpacked", {});
    } catch (...) {
    }
    ::_exit(0);
  }
  EXPECT_TRUE(test::killAndWatchItsChild(trov, 10s))
      << "the unpacking outlived the program that asked for it";
  // Run in the surviving parent, as the next start of the program would. The FIFO is still inside
  // the working folder and has to go with it.
  fetcher.clearLeftovers();
  EXPECT_TRUE(test::namesIn(folder).empty());
}

}  // namespace
}  // namespace trov
