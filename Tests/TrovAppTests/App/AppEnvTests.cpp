/*
 * Checks how facts about the application and the running process are gathered. Bundle facts come
 * from an Info.plist found by way of the executable's path, with built-in values filling gaps;
 * process facts come from the arguments, the environment and an os-release style file. Gathering
 * bundle facts changes nothing by itself: they reach MainBundle through install(), which is state
 * shared by the whole process, so a test that installs them has to put empty ones back.
 */
#include <gtest/gtest.h>

#include "Platform/MainBundle.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/App/AppEnv.hpp"
#include "TrovApp/App/AppVersion.hpp"

using namespace trov;

TEST(BundleFacts, VersionsComeFromTheBundleFolderElseFromTheBuild) {
  test::TempDir dir;
  const auto app = dir / "Trov.app";
  dir.write("Trov.app/Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>example.trov.mac</string>
<key>CFBundleShortVersionString</key><string>3.1</string>
<key>CFBundleVersion</key><string>3.1.7</string>
<key>NSHumanReadableCopyright</key><string>© Example</string>
</dict></plist>)");

  // The executable itself is never written; its path alone leads from Contents/MacOS up to
  // Trov.app and the plist there. That plist names no group, so the expected group is the built-in
  // one.
  const auto bundled = BundleFacts::shipping(app / "Contents" / "MacOS" / "Trov", "1.0.0");
  EXPECT_EQ(bundled.identifier, "example.trov.mac");
  EXPECT_EQ(bundled.group, "group.example.trov");
  EXPECT_EQ(bundled.shortVersion, "3.1");
  EXPECT_EQ(bundled.build, "3.1.7");
  EXPECT_EQ(bundled.copyright, "© Example");
  EXPECT_EQ(bundled.bundle, app);

  // No Info.plist was written for this path, so the identifier is the built-in one and the version
  // passed in serves as both short version and build.
  const auto built = BundleFacts::shipping(dir / "build" / "Sources" / "Trov" / "Trov", "1.0.0");
  EXPECT_EQ(built.identifier, "example.trov.mac");
  EXPECT_EQ(built.shortVersion, "1.0.0");
  EXPECT_EQ(built.build, "1.0.0");
  EXPECT_FALSE(built.bundle);

  // Installing the facts is what the rest of the process reads.
  bundled.install();
  EXPECT_EQ(MainBundle::identifier(), "example.trov.mac");
  EXPECT_EQ(MainBundle::infoString("TROVAppGroup"), "group.example.trov");
  EXPECT_EQ(MainBundle::infoString("CFBundleVersion"), "3.1.7");
  // Default facts clear the installed identifier, so tests run later in this process do not see
  // this bundle.
  BundleFacts{}.install();
  EXPECT_FALSE(MainBundle::identifier());
}

TEST(BundleFacts, TheIdentifierAndGroupAreTheBundlesOwn) {
  test::TempDir dir;
  dir.write("Beta.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>example.trov.beta</string><key>TROVAppGroup</key>"
            "<string>group.example.trov.beta</string></dict></plist>");
  dir.write("None.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString"
            "</key><string>3.1</string></dict></plist>");
  const auto beta = BundleFacts::shipping(dir / "Beta.app/Contents/MacOS/Trov", "1.0.0");
  EXPECT_EQ(beta.identifier, "example.trov.beta");
  EXPECT_EQ(beta.group, "group.example.trov.beta");
  // A plist without an identifier yields none, not the built-in one used when there is no bundle;
  // the group still falls back.
  const auto none = BundleFacts::shipping(dir / "None.app/Contents/MacOS/Trov", "1.0.0");
  EXPECT_EQ(none.identifier, std::nullopt);
  EXPECT_EQ(none.group, "group.example.trov");
}

TEST(AppVersion, TextsOfABundleWithoutThem) {
  EXPECT_EQ(AppVersion::versionText(std::nullopt), "dev");
  EXPECT_EQ(AppVersion::versionText("3.1"), "3.1");
  EXPECT_EQ(AppVersion::copyrightText(std::nullopt), "");
}

TEST(ProcessFacts, OperatingSystemNameFromOsRelease) {
  test::TempDir dir;
  const auto quoted =
      dir.write("quoted", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  const auto plain = dir.write("plain", "PRETTY_NAME=Alpine\n");
  // An empty quoted value counts as no name, the same as a missing file.
  const auto empty = dir.write("empty", "PRETTY_NAME=\"\"\n");
  EXPECT_EQ(ProcessFacts::osVersionFrom(quoted), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(ProcessFacts::osVersionFrom(plain), "Alpine");
  // Without a name, the kernel's: "Linux 6.1.0-…".
  EXPECT_EQ(ProcessFacts::osVersionFrom(empty).rfind("Linux ", 0), 0u);
  EXPECT_EQ(ProcessFacts::osVersionFrom(dir / "missing").rfind("Linux ", 0), 0u);
}

TEST(ProcessFacts, TheRunningProcess) {
  const char* argv[] = {"Trov", "--finder"};
  // The value holds an equals sign itself, so only the first one may split name from value.
  setenv("TROV_FACTS_TEST", "x=y", 1);
  const auto facts = ProcessFacts::current(2, argv);
  // Removed before the checks, which shows that the facts keep their own copy of the environment.
  unsetenv("TROV_FACTS_TEST");
  EXPECT_EQ(facts.arguments, (std::vector<std::string>{"Trov", "--finder"}));
  EXPECT_EQ(facts.environmentValue("TROV_FACTS_TEST"), "x=y");
  EXPECT_FALSE(facts.environmentValue("TROV_NOT_SET_ANYWHERE"));
  EXPECT_EQ(facts.pid, getpid());
  EXPECT_EQ(facts.euid, geteuid());
  EXPECT_FALSE(facts.osVersion.empty());
}
