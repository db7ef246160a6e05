// Names the trov cannot take are refused where they are made, before
// anything is staged, and the mount lives on; every other name lands as
// written and lists back so.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "MountedDomain.hpp"

namespace trov {
namespace {

class NewNames : public test::MountedDomain {
 protected:
  // Each name made in each way (a file created, a folder made, a file
  // renamed to it), one beside the other in one folder per way: every one
  // lands in the trov and lists back exactly as written, also after a
  // restart.
  void landAndListBackAsWritten(const std::set<std::string>& names) {
    const auto jobs = root / "Jobs";
    for (const char* way : {"Created", "Made", "Renamed"})
      ASSERT_EQ(::mkdir((jobs / way).c_str(), 0755), 0) << way;
    int n = 0;
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      put(jobs / "Created" / name, name);
      EXPECT_EQ(::mkdir((jobs / "Made" / name).c_str(), 0755), 0);
      const auto plain = jobs / "Renamed" / ("plain" + std::to_string(++n));
      put(plain, name);
      EXPECT_EQ(::rename(plain.c_str(), (jobs / "Renamed" / name).c_str()), 0);
    }
    for (const char* way : {"Created", "Made", "Renamed"}) {
      SCOPED_TRACE(way);
      EXPECT_EQ(listed(jobs / way), names);
      EXPECT_TRUE(test::eventually([&] { return held("Jobs/" + std::string(way)) == names; }))
          << testing::PrintToString(held("Jobs/" + std::string(way)));
    }

    restart();
    for (const char* way : {"Created", "Made", "Renamed"}) {
      SCOPED_TRACE(way);
      EXPECT_EQ(listed(jobs / way), names);
      EXPECT_EQ(held("Jobs/" + std::string(way)), names);
    }
    for (const auto& name : names) {
      EXPECT_EQ(bytesOf(jobs / "Created" / name), name);
      EXPECT_EQ(bytesOf(jobs / "Renamed" / name), name);
    }
  }
};

TEST_F(NewNames, AreRefusedAtEveryWayInWithTheErrnoTheLayerMaps) {
  const auto jobs = root / "Jobs";
  put(jobs / "kept.txt", "kept");
  ASSERT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/kept.txt") == "kept"; }));

  const struct {
    std::string name;
    int error;
  } cases[] = {
      {"100\xAB.txt", EINVAL},         // not UTF-8 (the README's "%ab" escape)
      {"caf\xE9.txt", EINVAL},         // Latin-1
      {"ends with a dot.", EINVAL},    // the service refuses new names so
      {"ends with a space ", EINVAL},  //
      {std::string(256, 'n'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    const auto path = jobs / c.name;
    SCOPED_TRACE(testing::PrintToString(c.name));
    errno = 0;
    EXPECT_EQ(::open(path.c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(::mknod(path.c_str(), S_IFREG | 0644, 0), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(::mkdir(path.c_str(), 0755), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(::rename((jobs / "kept.txt").c_str(), path.c_str()), -1);
    EXPECT_EQ(errno, c.error);
  }
  // The shell's own way in fails too, and the mount still answers.
  const auto echoed = test::run("echo data > " + test::quoted(jobs / "100\xAB.txt"));
  EXPECT_NE(echoed.status, 0) << echoed.output;
  EXPECT_EQ(listed(jobs), (std::set<std::string>{"kept.txt"}));
  // Nothing of them was staged (what kept.txt staged goes once it is sent).
  EXPECT_TRUE(test::eventually([&] { return unsentFiles().empty(); }))
      << testing::PrintToString(unsentFiles());

  // A 255-byte name is the longest there is, and lands.
  const std::string longest(255, 'l');
  put(jobs / longest, "long");
  ASSERT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/" + longest) == "long"; }));
  restart();
  EXPECT_EQ(held("Jobs"), (std::set<std::string>{"kept.txt", longest}));
  EXPECT_EQ(listed(root / "Jobs"), (std::set<std::string>{"kept.txt", longest}));
  EXPECT_EQ(bytesOf(root / "Jobs" / longest), "long");
}

// Names that read like escapes are ordinary ("100%", a URL-encoded
// download): each way of making one keeps it exactly, in the trov and in
// the listing after a restart, beside a name it would decode to.
TEST_F(NewNames, ThatReadLikeEscapesLandAndListBackExactlyAsWritten) {
  landAndListBackAsWritten({
      "rate%",
      "100%",
      "%",
      "%25",
      "a%2Fb.txt",
      "%2F",
      "%00",
      "My%20File.pdf",
      "a%20b.txt",
      "a b.txt",
      "%2E",
      "%2E%2E",
      "50% off",
      "%41%zz",
  });
}

// A name and its twin in another Unicode normalisation are two names here,
// as in the trov: both land and list back as written, neither marked, and
// a rename from one spelling to the other lands under the new one.
TEST_F(NewNames, ThatDifferOnlyInUnicodeNormalisationLandAndListBackExactlyAsWritten) {
  const std::string composed = "r\xC3\xA9sum\xC3\xA9.txt";
  const std::string decomposed = "re\xCC\x81sume\xCC\x81.txt";
  landAndListBackAsWritten({
      composed, decomposed,
      "\xC3\x85ngstr\xC3\xB6m",      // U+00C5
      "\xE2\x84\xABngstr\xC3\xB6m",  // U+212B, the Angstrom sign
      "A\xCC\x8Angstr\xC3\xB6m",     // A and a combining ring above
  });

  const auto jobs = root / "Jobs";
  put(jobs / composed, "cv");
  ASSERT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/" + composed) == "cv"; }));
  ASSERT_EQ(::rename((jobs / composed).c_str(), (jobs / decomposed).c_str()), 0);
  EXPECT_TRUE(test::eventually([&] {
    return rig.service.fileBytes("Jobs/" + decomposed) == "cv" &&
           !rig.service.fileBytes("Jobs/" + composed);
  })) << testing::PrintToString(held("Jobs"));
  restart();
  EXPECT_TRUE(listed(jobs).count(decomposed));
  EXPECT_FALSE(listed(jobs).count(composed));
  EXPECT_EQ(bytesOf(jobs / decomposed), "cv");
}

}  // namespace
}  // namespace trov
