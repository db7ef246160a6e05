/*
 * Checks how an application folder is signed, notarised and verified, along with the two parsing
 * rules that this rests on: the accepted requirement text and the symbolic links allowed inside
 * the folder. The full round trip makes a folder with awkward names, signs it, then notarises it,
 * and checks it against a keyring holding the public halves of both keys. It then reads the
 * manifest itself, and finally adds an entry that must make signing throw and the check fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/CodeSignature.hpp"
#include "Platform/Ed25519.hpp"
#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;

TEST(CodeSignatureTests, OnlyTheOneRequirementFormCompiles) {
  const auto good = CodeSignature::compileRequirement(
      "anchor apple generic and identifier \"example.trov.mac\" and certificate "
      "leaf[subject.OU] = \"TEAM123456\" and notarized");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->identifier, "example.trov.mac");
  EXPECT_EQ(good->team, "TEAM123456");
  // Extra spaces around and between the words are accepted; the words and their order are not
  // flexible.
  EXPECT_TRUE(CodeSignature::compileRequirement(
      "  anchor apple generic and identifier \"a\"  and certificate leaf[subject.OU] = \"T\" "
      "and notarized "));
  // Each text departs from the form in one way or more: a missing clause, "or" for "and", a
  // missing, empty or unclosed quoted value, an escaped quote, or words left over after the end.
  for (const char* text : {
           "",
           "anchor apple generic",
           "anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"T\"",
           "anchor apple generic or identifier \"a\" and certificate leaf[subject.OU] = \"T\" and "
           "notarized",
           "anchor apple generic and identifier a and certificate leaf[subject.OU] = \"T\" and "
           "notarized",
           "anchor apple generic and identifier \"\" and certificate leaf[subject.OU] = \"T\" and "
           "notarized",
           "anchor apple generic and identifier \"a\\\"\" and certificate leaf[subject.OU] = \"T\" "
           "and notarized",
           "anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"T\" and "
           "notarized and notarized",
           "anchor apple generic and identifier \"a and certificate leaf[subject.OU] = T and "
           "notarized",
       }) {
    EXPECT_FALSE(CodeSignature::compileRequirement(text)) << text;
  }
}

TEST(CodeSignatureTests, LinksMayOnlyClimbFirstAndNeverAboveTheirFolder) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  };
  // Targets count from the link's own folder. For Contents/Frameworks/Current that folder is two
  // levels deep, so "../../Info" still lands in the top folder, while a third ".." leaves it.
  const std::vector<Case> cases = {
      {"Contents/Frameworks/Current", "../Resources", true},
      {"Contents/Frameworks/Current", "../../Info", true},
      {"Contents/Frameworks/Current", "../../..", false},
      {"Contents/A", "B/C", true},
      {"Contents/A", "B/", true},
      {"Contents/A", "/etc/passwd", false},
      {"Contents/A", "", false},
      {"Contents/A", "B/../..", false},  // a ".." after a name depends on what the name is
      {"Contents/A", "./B", false},
      {"Contents/A", "B//C", false},
      {"A", "..", false},
      // The link's path as it lands on disk: "./" and "//" add no depth.
      {"Contents/./././A", "../../X", false},
      {"Contents//A", "../B", true},
      {"Contents/../../A", "B", false},
  };
  // Forty "./" parts would look like forty levels if separators were merely counted. The link
  // really lies one level down, so forty climbs must be refused.
  std::string padded = "Contents/";
  std::string climb;
  for (int i = 0; i < 40; ++i) {
    padded += "./";
    climb += "../";
  }
  EXPECT_FALSE(CodeSignature::linkStaysInside(padded + "Info.plist", climb + "X"));
  for (const auto& c : cases) {
    EXPECT_EQ(CodeSignature::linkStaysInside(c.link, c.target), c.inside)
        << c.link << " -> " << c.target;
  }
}

TEST(CodeSignatureTests, OddNamesSignAndCheckAndTheManifestListsThemEncoded) {
  test::TempDir temp;
  const fs::path app = temp / "Odd.app";
  temp.write("Odd.app/Contents/a b%\nc", "one");
  temp.write("Odd.app/Contents/!first", "two");
  fs::create_symlink("a b%\nc", app / "Contents/link");
  const std::string teamKey = Ed25519::generatePrivateKey();
  const std::string notaryKey = Ed25519::generatePrivateKey();
  CodeSignature::sign(app, "id", "TEAM", teamKey);
  CodeSignature::notarize(app, notaryKey);
  const CodeSignature::Keyring keyring{{{"TEAM", Ed25519::publicKeyOf(teamKey)}},
                                       {Ed25519::publicKeyOf(notaryKey)}};
  EXPECT_EQ(CodeSignature::check(app, {"id", "TEAM"}, keyring), std::nullopt);

  const auto manifest = readFile(app / CodeSignature::folderName / "manifest");
  ASSERT_TRUE(manifest);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. "!"
  // sorts before "a", which puts !first ahead, and 3 is the byte length of "two".
  EXPECT_EQ(manifest->rfind("trov-manifest 1\nidentifier id\nteam TEAM\nContents folder 0755\n"
                            "Contents/!first file 0644 3 ",
                            0),
            0u);
  // Space, percent and newline become %20, %25 and %0A, so a name can't break the manifest's
  // space-separated fields or its lines.
  EXPECT_NE(manifest->find("\nContents/a%20b%25%0Ac file 0644 3 "), std::string::npos);
  EXPECT_NE(manifest->find("\nContents/link link 0777 a%20b%25%0Ac\n"), std::string::npos);
  EXPECT_LT(manifest->find("\nContents/a%20b"), manifest->find("\nContents/link"));

  // A FIFO cannot be signed, and one that turns up afterwards fails the check.
  ASSERT_EQ(::mkfifo((app / "Contents/pipe").c_str(), 0644), 0);
  // The refused signing must leave the earlier signature in place, because the next check still
  // has to name the pipe as an addition to what was signed.
  EXPECT_THROW(CodeSignature::sign(app, "id", "TEAM", teamKey), CodeSignature::SigningError);
  EXPECT_EQ(CodeSignature::check(app, {"id", "TEAM"}, keyring), "\"Contents/pipe\" was added");
}

}  // namespace
}  // namespace trov
