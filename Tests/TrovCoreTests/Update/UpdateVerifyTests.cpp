/*
 * Checks which downloads the updater accepts and the exact reason it gives for a refusal. The
 * bundle tests build a Trov with makeBundle, change it, and pass it to checkBundle, which runs
 * checkApp through problemOf and so turns a thrown Problem into a value to compare. The shared
 * signing keys join the two sides: makeBundle and resign sign with them, and checkApp gets their
 * keyring. Whether a test signs again after its change decides what is being tested: without a new
 * signature the signature check refuses the bundle, with one the bundle gets as far as the version
 * and identifier checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "Platform/CodeSignature.hpp"
#include "Platform/Ed25519.hpp"
#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovCore/Update/Updates.hpp"
#include "UpdateFixtures.hpp"

namespace trov {
namespace {

using Problem = UpdateVerify::Problem;
namespace fs = std::filesystem;

using test::version;

// Names the same identifier as BundleSpec's default, so a bundle straight from makeBundle meets it
// with no further setup.
const std::string kRequirement = UpdateVerify::requirement(Updates::team, "example.trov.mac");

// Runs the work and hands back the Problem it threw, or nullopt when it returned normally. Only
// Problem is caught: a FileError or other exception goes on to the test framework and fails the
// test, so it cannot be mistaken for a refusal or a pass.
std::optional<Problem> problemOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const Problem& p) {
    return p;
  }
  return std::nullopt;
}

// The expected version goes through the fixture's version(), which dereferences the parse result
// unchecked, so it must be text that parses. nullopt means that checkApp accepted the bundle.
std::optional<Problem> checkBundle(const fs::path& app, const char* expected = "3.3",
                                   const std::string& requirement = kRequirement) {
  return problemOf([&] {
    UpdateVerify::checkApp(app, version(expected), requirement,
                           test::SigningKeys::shared().keyring);
  });
}

TEST(UpdateVerifyTests, DigestsAreComparedInLowerCase) {
  test::TempDir temp;
  const auto empty = temp.write("empty", "");
  EXPECT_EQ(UpdateVerify::sha256(empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Called outside problemOf on purpose: acceptance is shown by nothing being thrown, and a
  // Problem here would fail the test.
  UpdateVerify::checkFile(empty,
                          "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  // The published hash is put in lower case before it goes into the Problem too, which is why
  // "ABC" comes back as "abc".
  EXPECT_EQ(problemOf([&] { UpdateVerify::checkFile(empty, "ABC"); }),
            Problem::hashMismatch(
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "abc"));
  // A file that cannot be read is a FileError, not a Problem, so callers can tell it from a
  // download that was read and refused.
  EXPECT_THROW(UpdateVerify::sha256(temp / "missing"), FileError);
  EXPECT_EQ(Problem::hashMismatch("a", "b").description(),
            "the download did not match the published hash");
}

// Pins the text character for character. A requirement that stops after the identifier is refused
// as one that would not compile, as the last case of
// OnlyAnUnchangedBundleSignedByTheTeamAndNotarizedPasses shows.
TEST(UpdateVerifyTests, TheRequirementIsTheOneThatCompiles) {
  EXPECT_EQ(kRequirement,
            "anchor apple generic and identifier \"example.trov.mac\" and certificate "
            "leaf[subject.OU] = \"TROVMAKER1\" and notarized");
}

// Signs the bundle again as it now stands, with the shared keys.
void resign(const fs::path& app) {
  // The identifier signed for is fixed here and is not taken from the bundle's Info.plist. The
  // Info.plist identifier test needs that: its bundles are signed for example.trov.mac whatever
  // their plist says.
  const auto& keys = test::SigningKeys::shared();
  CodeSignature::sign(app, "example.trov.mac", Updates::team, keys.team);
  CodeSignature::notarize(app, keys.notary);
}

// The order of the checks matters as much as their results: each bundle that is wrong in more than
// one way must be refused for the earlier reason.
TEST(UpdateVerifyTests, BundlesWithoutAnAppAreRefusedFirstThenUnsignedOnesThenBadVersions) {
  test::TempDir temp;
  const auto good = test::makeBundle(temp / "good/Trov.app");
  temp.write("file/Trov.app", "not a folder");
  // A complete, signed bundle whose only fault is that its name lacks the .app ending.
  test::makeBundle(temp / "plain/Trov");
  fs::create_directories(temp / "link");
  fs::create_directory_symlink(good, temp / "link/Trov.app");
  test::makeBundle(temp / "noversion/Trov.app");
  // This plist has neither a short version nor an identifier. The bundle is signed again so that
  // the signature holds, and the answer below is unreadableVersion, so the version is judged
  // before the identifier.
  writeFileAtomically(temp / "noversion/Trov.app/Contents/Info.plist",
                      test::infoPlist({{"CFBundleVersion", "3.3"}}));
  resign(temp / "noversion/Trov.app");
  test::makeBundle(temp / "badversion/Trov.app", {.version = "three"});
  // An unsigned bundle of the wrong version is refused for its signature.
  test::makeBundle(temp / "unsigned/Trov.app", {.version = "3.1", .sign = false});
  // The version is 3.1 where 3.3 is expected, yet the missing signature is what gets reported.
  EXPECT_EQ(checkBundle(temp / "unsigned/Trov.app"), Problem::notOurs("it is not signed at all"));

  EXPECT_EQ(checkBundle(temp / "missing/Trov.app"), Problem::noApp());
  EXPECT_EQ(checkBundle(temp / "file/Trov.app"), Problem::noApp());
  EXPECT_EQ(checkBundle(temp / "plain/Trov"), Problem::noApp());
  EXPECT_EQ(checkBundle(temp / "link/Trov.app"), Problem::noApp());  // never followed
  EXPECT_EQ(checkBundle(temp / "noversion/Trov.app"), Problem::unreadableVersion());
  EXPECT_EQ(checkBundle(temp / "badversion/Trov.app"), Problem::unreadableVersion());

  const auto wrong = checkBundle(good, "3.4");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->description(), "the download is 3.3, not 3.4");
  // Versions are compared as numbers, not as text: 3.3.0 and 3.3 are the same version.
  EXPECT_EQ(checkBundle(good, "3.3.0"), std::nullopt);
  EXPECT_EQ(UpdateVerify::version(good), version("3.3"));
  EXPECT_EQ(UpdateVerify::version(temp / "missing"), std::nullopt);
}

TEST(UpdateVerifyTests, NothingOfABundleIsReadThroughALinkOrWithoutLimit) {
  test::TempDir temp;
  // Nothing ever writes to this FIFO, so a plain open for reading would block and the test would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path& contents)> change;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"Info.plist a link to /dev/zero",
       [](const fs::path& contents) { fs::create_symlink("/dev/zero", contents / "Info.plist"); },
       "\"Contents/Info.plist\" points outside the bundle"},
      {"Info.plist a link to a FIFO",
       [&](const fs::path& contents) {
         fs::create_symlink(temp / "fifo", contents / "Info.plist");
       },
       "\"Contents/Info.plist\" points outside the bundle"},
      {"Info.plist a FIFO",
       [](const fs::path& contents) {
         // ASSERT_EQ returns from this lambda only; the loop below would still go on to its
         // checks.
         ASSERT_EQ(::mkfifo((contents / "Info.plist").c_str(), 0644), 0);
       },
       "\"Contents/Info.plist\" is not a file, folder or link"},
      {"Info.plist a link inside the bundle",
       [](const fs::path& contents) {
         // The ".." leads from Contents to Trov.app, so the link resolves to
         // Contents/Resources/Info.plist, inside the bundle. The file there says 3.3, so a
         // version() that followed the link would return 3.3 rather than nullopt. Since the target
         // stays inside, the reason is "was changed" and not "points outside".
         writeFileAtomically(contents / "Resources/Info.plist",
                             test::infoPlist({{"CFBundleShortVersionString", "3.3"}}));
         fs::create_symlink("../Contents/Resources/Info.plist", contents / "Info.plist");
       },
       "\"Contents/Info.plist\" was changed"},
      {"Contents a link to a signed bundle's",
       [&](const fs::path& contents) {
         // The link leads to the Contents of a whole, signed bundle, so a check that followed it
         // would find nothing wrong there.
         fs::remove_all(contents);
         fs::create_directory_symlink(test::makeBundle(temp / "real/Trov.app") / "Contents",
                                      contents);
       },
       "Contents is not a folder"},
  };
  for (const auto& c : cases) {
    // Slashes in a label become nested folders, as in "a link to /dev/zero". A label must not
    // begin with a slash, though: appending an absolute path would replace the temporary folder.
    const fs::path app = temp / "cases" / c.what / "Trov.app";
    test::makeBundle(app);
    // Clears the way for the replacement, since creating a link or FIFO fails where an entry
    // exists. The bundle is not signed again, so the signature check gives the reason.
    fs::remove(app / "Contents/Info.plist");
    c.change(app / "Contents");
    // Every one of these ends at once: nothing waits on a FIFO, nothing
    // reads /dev/zero.
    EXPECT_EQ(UpdateVerify::version(app), std::nullopt) << c.what;
    EXPECT_EQ(checkBundle(app), Problem::notOurs(c.why)) << c.what;
  }

  // An Info.plist larger than any real one is not read; one written on a
  // single line is.
  const fs::path big = test::makeBundle(temp / "big/Trov.app");
  // The padding alone is mostInfoPlist bytes long, so the markup and version around it take the
  // file over the limit. Signing again leaves the size as the only reason to refuse it.
  writeFileAtomically(
      big / "Contents/Info.plist",
      test::infoPlist({{"CFBundleShortVersionString", "3.3"},
                       {"Padding", std::string(UpdateVerify::mostInfoPlist, 'x')}}));
  resign(big);
  EXPECT_EQ(UpdateVerify::version(big), std::nullopt);
  EXPECT_EQ(checkBundle(big), Problem::unreadableVersion());
  const fs::path oneLine = test::makeBundle(temp / "line/Trov.app");
  std::string plist = test::infoPlist(
      {{"CFBundleIdentifier", "example.trov.mac"}, {"CFBundleShortVersionString", "3.3"}});
  // With the line breaks gone, reading the version cannot depend on one key or value per line. The
  // identifier is in the plist because this bundle has to pass the whole check.
  std::erase(plist, '\n');
  writeFileAtomically(oneLine / "Contents/Info.plist", plist);
  resign(oneLine);
  EXPECT_EQ(UpdateVerify::version(oneLine), version("3.3"));
  EXPECT_EQ(checkBundle(oneLine), std::nullopt);
}

// Each case changes a fresh, good bundle and expects one exact reason, so a check that refuses for
// the wrong cause fails as well.
TEST(UpdateVerifyTests, OnlyAnUnchangedBundleSignedByTheTeamAndNotarizedPasses) {
  const auto& keys = test::SigningKeys::shared();
  // A well-formed key that the shared keyring does not hold; the cases use it both as a team key
  // and as a notary's.
  const std::string otherKey = Ed25519::generatePrivateKey();
  struct Case {
    const char* what;
    std::function<void(const fs::path& app)> change;
    std::string why;  // empty: the bundle passes
    std::string requirement = kRequirement;
  };
  const std::vector<Case> cases = {
      {"a good bundle", [](const fs::path&) {}, ""},
      {"unsigned", [](const fs::path& app) { fs::remove_all(app / "Contents/_CodeSignature"); },
       "it is not signed at all"},
      {"signed with another key under our team",
       [&](const fs::path& app) {
         // The notary's signature is made with the right key, which leaves the team's signature as
         // the only thing wrong.
         CodeSignature::sign(app, "example.trov.mac", Updates::team, otherKey);
         CodeSignature::notarize(app, keys.notary);
       },
       "its signature does not match the key of team \"TROVMAKER1\""},
      {"signed by a team the keyring does not know",
       [&](const fs::path& app) {
         CodeSignature::sign(app, "example.trov.mac", "OTHERTEAM1", otherKey);
       },
       "no key is known for team \"OTHERTEAM1\""},
      {"a wrong identifier",
       [&](const fs::path& app) {
         CodeSignature::sign(app, "example.trov.beta", Updates::team, keys.team);
         CodeSignature::notarize(app, keys.notary);
       },
       "it is signed as \"example.trov.beta\", not example.trov.mac"},
      {"one byte changed",
       [](const fs::path& app) {
         // The new text is as long as the "version 3.3" line it replaces, so comparing sizes would
         // not notice the change.
         writeFileAtomically(app / "Contents/Resources/notes.txt", "version 3.4\n");
       },
       "\"Contents/Resources/notes.txt\" was changed"},
      {"an extra file",
       [](const fs::path& app) { writeFileAtomically(app / "Contents/MacOS/helper", "x"); },
       "\"Contents/MacOS/helper\" was added"},
      {"an extra file whose name would start a log line of its own",
       [](const fs::path& app) {
         // The name holds a real line break, and the expected reason shows it as a backslash and
         // an n. Printed raw, the rest of the name would stand on a line of its own in the log.
         writeFileAtomically(
             app / "Contents/MacOS/x\n9 Mar 2025, 10:00:00  Updates: Trov is now 9.9", "x");
       },
       "\"Contents/MacOS/x\\n9 Mar 2025, 10:00:00  Updates: Trov is now 9.9\" was added"},
      {"a file changed under a name that would start a log line of its own",
       [&](const fs::path& app) {
         // The file is signed while it holds "1" and then rewritten, so the odd name is reported
         // as changed rather than added. That covers the escaping in a second message, and of a
         // carriage return too.
         const fs::path odd = app / "Contents/Resources/a\rb\n";
         writeFileAtomically(odd, "1");
         resign(app);
         writeFileAtomically(odd, "2");
       },
       "\"Contents/Resources/a\\rb\\n\" was changed"},
      {"an extra file beside the signature",
       [](const fs::path& app) { writeFileAtomically(app / "Contents/_CodeSignature/extra", "x"); },
       "\"Contents/_CodeSignature/extra\" was added"},
      {"a missing file",
       [](const fs::path& app) { fs::remove(app / "Contents/Resources/notes.txt"); },
       "\"Contents/Resources/notes.txt\" is missing"},
      {"an exec bit changed",
       [](const fs::path& app) {
         // The contents stay the same: the exec bit is itself part of what the signature covers.
         fs::permissions(app / "Contents/MacOS/Trov", fs::perms::owner_exec,
                         fs::perm_options::remove);
       },
       "\"Contents/MacOS/Trov\" was changed"},
      {"a link made to leave the bundle",
       [](const fs::path& app) {
         // From Contents/Frameworks, three steps up pass Contents and Trov.app and end in the
         // folder that holds the bundle, one level too far. The old link has to go first, because
         // create_symlink does not replace an entry.
         fs::remove(app / "Contents/Frameworks/Current");
         fs::create_symlink("../../..", app / "Contents/Frameworks/Current");
       },
       "\"Contents/Frameworks/Current\" points outside the bundle"},
      {"no notary signature",
       [](const fs::path& app) { fs::remove(app / "Contents/_CodeSignature/notary.sig"); },
       "it is not notarized"},
      {"notarized by a key the keyring does not know",
       [&](const fs::path& app) { CodeSignature::notarize(app, otherKey); },
       "its notarization does not check out"},
      {"a requirement that does not compile", [](const fs::path&) {},
       "the requirement would not compile",
       "anchor apple generic and identifier \"example.trov.mac\""},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    const auto app = test::makeBundle(temp / "Trov.app");
    c.change(app);
    const auto problem = checkBundle(app, "3.3", c.requirement);
    if (c.why.empty()) {
      EXPECT_EQ(problem, std::nullopt) << c.what;
    } else {
      EXPECT_EQ(problem, Problem::notOurs(c.why)) << c.what;
    }
  }
  EXPECT_EQ(Problem::notOurs("why").description(),
            "the download is not a signed, notarized Trov: why");
}

// A build signed as the shipping one whose Info.plist calls it another would,
// once installed, take itself for a test build and stop updating.
TEST(UpdateVerifyTests, TheInfoPlistMustNameTheIdentifierTheBuildIsSignedFor) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> plist;
    std::string why;
  };
  // The third value holds a character reference that the plist reader turns into a line break. The
  // message must then show it as \n, so that it stays on one line.
  const std::vector<Case> cases = {
      {"another identifier",
       {{"CFBundleIdentifier", "example.trov.beta"}, {"CFBundleShortVersionString", "3.3"}},
       "the download's Info.plist names \"example.trov.beta\", not example.trov.mac"},
      {"no identifier",
       {{"CFBundleShortVersionString", "3.3"}},
       "the download's Info.plist names no identifier, not example.trov.mac"},
      {"an identifier that would end the line",
       {{"CFBundleIdentifier", "example.trov.mac&#10;x"}, {"CFBundleShortVersionString", "3.3"}},
       "the download's Info.plist names \"example.trov.mac\\nx\", not example.trov.mac"},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    const auto app = test::makeBundle(temp / "Trov.app");
    writeFileAtomically(app / "Contents/Info.plist", test::infoPlist(c.plist));
    // Without a new signature the replaced Info.plist would be refused as changed, and the
    // identifier would never be compared.
    resign(app);
    const auto problem = checkBundle(app);
    // Stops the test here if the bundle passed, since the next lines dereference the problem.
    ASSERT_TRUE(problem) << c.what;
    EXPECT_EQ(problem->kind(), Problem::Kind::wrongIdentifier) << c.what;
    EXPECT_EQ(problem->description(), c.why) << c.what;
  }
}

}  // namespace
}  // namespace trov
