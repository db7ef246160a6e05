/*
 * Checks what a running app does once a newer version has been installed over it: nothing,
 * restart, or offer a restart. The decision is a pure function of both versions, whether the app
 * is busy and three durations, so a table covers it. A second test reads the installed version
 * from a bundle's Info.plist, where a failure gives no version, which the decision treats as
 * nothing to do.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Support/TempDir.hpp"
#include "TrovCore/Model/InstalledUnderneath.hpp"

namespace fs = std::filesystem;

using namespace trov;
using namespace trov::InstalledUnderneath;
using trov::test::TempDir;

namespace {

std::optional<TrovVersion> v(const char* text) {
  return TrovVersion::parse(text);
}

// The caller passes the value with its tags, so a test can also put in a value of the wrong type.
std::string infoPlist(const std::string& versionValue) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>example.trov.mac</string>
<key>CFBundleVersion</key>)" +
         versionValue + "</dict></plist>";
}

}  // namespace

TEST(InstalledUnderneath, DecisionTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<TrovVersion> running, onDisk;
    bool busy;
    double idle, runningFor, waiting;
    Decision decision;
  };
  // A restart needs a newer version, no work under way, idle of at least 600 and runningFor of at
  // least 300; 599 or 299 is not enough. If that fails, a wait of 86,400 turns nothing into an
  // offer, even while busy. Versions compare by value, so 1.4 equals 1.4.0. NaN meets no limit, so
  // that row ends in nothing.
  const Case cases[] = {
      {std::nullopt, v("1.5"), false, 1e6, 1e6, 1e6, Decision::nothing},
      {v("1.4"), std::nullopt, false, 1e6, 1e6, 1e6, Decision::nothing},
      {v("1.4"), v("1.4.0"), false, 1e6, 1e6, 1e6, Decision::nothing},  // the same version
      {v("1.5"), v("1.4"), false, 1e6, 1e6, 1e6, Decision::nothing},    // an older one
      {v("1.4"), v("1.4.1"), false, 600, 300, 0, Decision::restartNow},
      {v("1.4"), v("1.4.1"), false, 599, 300, 86399, Decision::nothing},
      {v("1.4"), v("1.4.1"), false, 600, 299, 0, Decision::nothing},
      {v("1.4"), v("1.4.1"), false, 599, 300, 86400, Decision::offer},
      {v("1.4"), v("1.4.1"), true, 1e9, 1e9, 0, Decision::nothing},  // busy never restarts
      {v("1.4"), v("1.4.1"), true, 1e9, 1e9, 86400, Decision::offer},
      {v("1.4"), v("1.4.1"), false, nan, 300, nan, Decision::nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.running, c.onDisk, c.busy, c.idle, c.runningFor, c.waiting), c.decision)
        << (c.onDisk ? c.onDisk->description() : "-") << " idle " << c.idle << " waiting "
        << c.waiting;
  }
}

TEST(InstalledUnderneath, ReadsTheVersionOnDisk) {
  TempDir dir;
  // The space and line feed around the version are trimmed before it is parsed.
  dir.write("Good.app/Contents/Info.plist", infoPlist("<string> 1.4.1\n</string>"));
  dir.write("Number.app/Contents/Info.plist", infoPlist("<integer>141</integer>"));
  dir.write("NotAVersion.app/Contents/Info.plist", infoPlist("<string>1.4-beta</string>"));
  dir.write("Broken.app/Contents/Info.plist", "<plist><dict>");
  dir.write("Array.app/Contents/Info.plist", R"(<plist version="1.0"><array/></plist>)");
  fs::create_directories(dir / "Empty.app");

  const auto good = versionOnDisk(dir / "Good.app");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->description(), "1.4.1");
  // An integer value, text that is no version, broken XML, a root that is not a dictionary, a
  // bundle without the file and no bundle at all give the same empty result, without throwing.
  for (const char* bundle :
       {"Number.app", "NotAVersion.app", "Broken.app", "Array.app", "Empty.app", "Missing.app"}) {
    EXPECT_FALSE(versionOnDisk(dir / bundle)) << bundle;
  }
}
