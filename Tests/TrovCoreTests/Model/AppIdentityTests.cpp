/*
 * Checks how the bundle identifier decides the app's identity, its data folder name and whether an
 * older folder is taken over. Each test overrides the identifier for a scope and works in a
 * temporary directory. Just the shipping identifier gets the plain folder name and the right to
 * move the old folder, so other builds keep their data apart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Support/ScopedBundleID.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/AppIdentity.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using test::ScopedBundleID;
using test::TempDir;

TEST(AppIdentity, NamesFollowTheBundleIdentifier) {
  struct Case {
    std::optional<std::string> bundle;
    std::string bundleID;
    bool shipping;
    std::string folder;
  };
  const Case cases[] = {
      {"example.trov.mac", "example.trov.mac", true, "Trov"},
      {"example.trov.mac.beta", "example.trov.mac.beta", false, "Trov (example.trov.mac.beta)"},
      {"Example.Trov.Mac", "Example.Trov.Mac", false, "Trov (Example.Trov.Mac)"},
      {std::nullopt, "example.trov.mac.unbundled", false, "Trov (example.trov.mac.unbundled)"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so one override ends before the next begins.
    ScopedBundleID bundle(c.bundle);
    SCOPED_TRACE(c.bundleID);
    EXPECT_EQ(AppIdentity::bundleID(), c.bundleID);
    EXPECT_EQ(AppIdentity::isShipping(), c.shipping);
    EXPECT_EQ(AppIdentity::folderName(), c.folder);
  }
}

TEST(AppIdentity, CarriesTheLegacyFolderOverOnceInTheShippingBuild) {
  ScopedBundleID bundle("example.trov.mac");
  TempDir dir;
  dir.write("Trov Transfer/queue.json", "{}");
  AppIdentity::carryOverFolder(dir.path());
  EXPECT_FALSE(fs::exists(dir / "Trov Transfer"));
  EXPECT_TRUE(fs::exists(dir / "Trov/queue.json"));

  // With both present nothing moves.
  dir.write("Trov Transfer/old.txt", "old");
  AppIdentity::carryOverFolder(dir.path());
  EXPECT_TRUE(fs::exists(dir / "Trov Transfer/old.txt"));
  EXPECT_FALSE(fs::exists(dir / "Trov/old.txt"));

  // Nothing to carry over is not an error.
  TempDir empty;
  AppIdentity::carryOverFolder(empty.path());
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(AppIdentity, OtherBuildsLeaveTheLegacyFolderAlone) {
  ScopedBundleID bundle("example.trov.mac.beta");
  TempDir dir;
  dir.write("Trov Transfer/queue.json", "{}");
  AppIdentity::carryOverFolder(dir.path());
  EXPECT_TRUE(fs::exists(dir / "Trov Transfer/queue.json"));
  // Carrying over does not create the build's own folder either.
  EXPECT_FALSE(fs::exists(dir / "Trov"));
  EXPECT_FALSE(fs::exists(dir / "Trov (example.trov.mac.beta)"));
}

}  // namespace
}  // namespace trov
