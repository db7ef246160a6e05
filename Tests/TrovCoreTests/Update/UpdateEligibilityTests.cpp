/*
 * Checks how Trov decides whether a copy may update itself, may only tell of updates, or steps
 * aside. The path runs from a place and a set of file checks to the facts of a site, and from
 * those facts to a role. The tests take it in pieces: first the decision on facts set by hand,
 * then the reading of the management tool's property lists, and last the whole path over a
 * temporary folder. Which rule comes first matters throughout, so many cases break several rules
 * at once and tell by the reason which one won.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Update/UpdateEligibility.hpp"
#include "UpdateFixtures.hpp"

namespace trov {
namespace {

namespace E = UpdateEligibility;

// Binary property lists made by another writer: {"managed_installs": ["Trov"]}
// and {"InstallResults": [{"name": "Trov"}]}.
const std::string kBinaryManifest(
    "\x62\x70\x6C\x69\x73\x74\x30\x30\xD1\x01\x02\x5F\x10\x10\x6D\x61\x6E\x61\x67\x65\x64\x5F\x69"
    "\x6E\x73\x74\x61\x6C\x6C\x73\xA1\x03\x54\x54\x72\x6F\x76\x08\x0B\x1E\x20\x00\x00\x00\x00\x00"
    "\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x25",
    73);
// The length is given because the bytes hold zeros: made from the pointer alone, the string would
// end at the first of them.
const std::string kBinaryReport(
    "\x62\x70\x6C\x69\x73\x74\x30\x30\xD1\x01\x02\x5E\x49\x6E\x73\x74\x61\x6C\x6C\x52\x65\x73\x75"
    "\x6C\x74\x73\xA1\x03\xD1\x04\x05\x54\x6E\x61\x6D\x65\x54\x54\x72\x6F\x76\x08\x0B\x1A\x1C\x1F"
    "\x24\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x29",
    79);

// The body goes in as it is, without escaping, so it has to be well-formed keys and values
// already.
std::string xmlDictionary(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>";
}

// The starting point to which no rule objects. The two Munki facts are left at their defaults, and
// the first case below, which changes nothing, shows that those defaults do not make Trov step
// aside.
UpdateSite shipping() {
  UpdateSite site;
  site.bundleID = "example.trov.mac";
  site.isBundled = true;
  site.bundlePath = "/opt/Trov.app";
  site.bundleWritable = true;
  site.folderWritable = true;
  site.inApplications = true;
  return site;
}

TEST(UpdateEligibilityTests, TheFirstRuleThatAppliesGivesTheRole) {
  struct Case {
    const char* what;
    std::function<void(UpdateSite&)> change;
    UpdateRole role;
  };
  const std::vector<Case> cases = {
      {"shipping, installed, writable", [](UpdateSite&) {}, UpdateRole::updates()},
      {"no bundle, whatever else",
       [](UpdateSite& s) {
         // The identifier and the Munki facts would each give another reason, so the expected one
         // shows that the missing bundle is looked at before them.
         s.isBundled = false;
         s.bundleID = "beta";
         s.munkiInstalled = s.munkiManagesTrov = true;
       },
       UpdateRole::stepsAside("this build has no bundle to replace")},
      {"a test build before management",
       [](UpdateSite& s) {
         s.bundleID = "example.trov.mac.beta";
         s.munkiInstalled = s.munkiManagesTrov = true;
       },
       UpdateRole::stepsAside("this is a test build (example.trov.mac.beta)")},
      {"managed, even outside the install folders",
       [](UpdateSite& s) {
         // Being outside the install folders would alone give a role that only tells; stepping
         // aside shows that management is looked at before the place.
         s.munkiInstalled = s.munkiManagesTrov = true;
         s.inApplications = false;
       },
       UpdateRole::stepsAside("Munki looks after Trov on this computer")},
      {"named by the tool's files but the tool is gone",
       [](UpdateSite& s) { s.munkiManagesTrov = true; }, UpdateRole::updates()},
      {"outside the install folders, and not writable",
       [](UpdateSite& s) {
         // Either fact gives the same kind of role, so only the text shows that the place is
         // looked at before the right to write.
         s.inApplications = false;
         s.folderWritable = false;
       },
       UpdateRole::tellsOnly("Trov is not in an Applications folder")},
      {"its folder not writable", [](UpdateSite& s) { s.folderWritable = false; },
       UpdateRole::tellsOnly("this copy of Trov is not yours to replace")},
      {"the bundle not writable", [](UpdateSite& s) { s.bundleWritable = false; },
       UpdateRole::tellsOnly("this copy of Trov is not yours to replace")},
  };
  for (const auto& c : cases) {
    // Each case starts from a new site, so no change carries over into the next.
    UpdateSite site = shipping();
    c.change(site);
    EXPECT_EQ(E::decide(site), c.role) << c.what;
  }
  // A role counts as managed by its kind and its reason together: the same reason in a role that
  // only tells does not count, nor does another reason for stepping aside.
  EXPECT_TRUE(UpdateRole::stepsAside(std::string(E::managedReason)).managed());
  EXPECT_FALSE(UpdateRole::stepsAside("this is a test build (x)").managed());
  EXPECT_FALSE(UpdateRole::tellsOnly(std::string(E::managedReason)).managed());
  EXPECT_FALSE(UpdateRole::stepsAside("x").checks());
  EXPECT_TRUE(UpdateRole::tellsOnly("x").checks());
  EXPECT_FALSE(UpdateRole::tellsOnly("x").swaps());
  EXPECT_TRUE(UpdateRole::updates().swaps());
}

TEST(UpdateEligibilityTests, TheManagementToolsFilesNameTrovOnlyWhereItsKeysSaySo) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, contents
    bool managed;
  };
  const std::string report = "ManagedInstallReport.plist";
  // A manifest counts when one of the accepted keys holds an array of nothing but strings, one of
  // them exactly "Trov". The report differs: its arrays hold dictionaries, and the name is read
  // from their "name" key, so a plain string there does not count. A file that cannot be read as a
  // property list is passed over and does not end the search.
  const std::vector<Case> cases = {
      {"nothing there", {}, false},
      {"a manifest, XML",
       {{"manifests/site",
         xmlDictionary("<key>optional_installs</key><array><string>Trov</string></array>")}},
       true},
      {"a manifest, binary", {{"manifests/site", kBinaryManifest}}, true},
      {"lower case only",
       {{"manifests/site",
         xmlDictionary("<key>managed_installs</key><array><string>trov</string></array>")}},
       false},
      {"under another key",
       {{"manifests/site",
         xmlDictionary("<key>managed_other</key><array><string>Trov</string></array>")}},
       false},
      {"an array with something else in it",
       {{"manifests/site", xmlDictionary("<key>managed_installs</key><array><string>Trov</string>"
                                         "<integer>1</integer></array>")}},
       false},
      {"a subfolder of manifests is passed over",
       {{"manifests/more/site",
         xmlDictionary("<key>managed_installs</key><array><string>Trov</string></array>")}},
       false},
      {"a broken manifest, then a good one",
       {{"manifests/a", "not a plist"},
        {"manifests/b",
         xmlDictionary("<key>managed_updates</key><array><string>Trov</string></array>")}},
       true},
      {"the report, binary", {{report, kBinaryReport}}, true},
      {"the report, XML, under ItemsToInstall",
       {{report, xmlDictionary("<key>ItemsToInstall</key><array><dict><key>name</key>"
                               "<string>Trov</string></dict></array>")}},
       true},
      {"the report naming it as a plain text",
       {{report, xmlDictionary("<key>ManagedInstalls</key><array><string>Trov</string></array>")}},
       false},
  };
  for (const auto& c : cases) {
    // A new base for each case, so that a file from one cannot make the next look managed.
    test::TempDir base;
    for (const auto& [path, bytes] : c.files) base.write(path, bytes);
    EXPECT_EQ(E::munkiManagesTrov(base.path()), c.managed) << c.what;
  }
}

// Answers the executable and writable questions from a list.
class ListedChecks : public E::FileChecks {
 public:
  // Paths are compared as spelled, without a look at the disk, and a path not listed gets the
  // answer no. Tests must therefore list a path just as the code under test builds it.
  std::set<std::filesystem::path> executable, writable;
  bool isExecutableFile(const std::filesystem::path& p) const override {
    return executable.count(p) > 0;
  }
  bool isWritable(const std::filesystem::path& p) const override { return writable.count(p) > 0; }
};

TEST(UpdateEligibilityTests, TheFactsComeFromThePlaceAndTheFiles) {
  test::TempDir root;
  const auto apps = root / "opt";
  const auto mine = root / "home/.local/opt";
  const auto munki = root / "munki/managedsoftwareupdate";
  root.write("managed/ManagedInstallReport.plist", kBinaryReport);
  ListedChecks files;
  // No such program is written to disk; this list alone makes it count as installed. The report
  // above is a real file, since property lists are read from the folder itself.
  files.executable = {munki};
  // Both the bundle and the folder that holds it are listed, as a copy with either one not
  // writable may only tell. Nothing under the person's own install folder is listed, which the
  // later steps rely on.
  files.writable = {apps / "Trov.app", apps};

  E::Place place{.bundlePath = apps / "Trov.app",
                 .bundleID = "example.trov.mac",
                 .systemApps = apps,
                 .userApps = mine,
                 .munkiProgram = munki,
                 .munkiBase = root / "managed"};
  UpdateSite site = E::current(place, files);
  EXPECT_TRUE(site.isBundled);
  EXPECT_TRUE(site.inApplications);
  EXPECT_TRUE(site.munkiInstalled);
  EXPECT_TRUE(site.munkiManagesTrov);
  EXPECT_TRUE(site.bundleWritable && site.folderWritable);
  // All the other facts would allow an update here, so management alone decides.
  EXPECT_EQ(E::decide(site), UpdateRole::stepsAside("Munki looks after Trov on this computer"));

  // The person's own install folder counts; a folder inside an install folder does not.
  place.munkiProgram = root / "absent";
  place.bundlePath = mine / "Trov.app";
  site = E::current(place, files);
  EXPECT_TRUE(site.inApplications);
  // The report still names Trov, but its program is no longer among the executables, so management
  // does not apply. The place passes, and the rule on writing decides.
  EXPECT_EQ(E::decide(site), UpdateRole::tellsOnly("this copy of Trov is not yours to replace"));
  // The bundle's direct parent has to be an install folder, and here that is Tools. This copy is
  // not writable either, but the place is looked at first.
  place.bundlePath = apps / "Tools/Trov.app";
  EXPECT_EQ(E::decide(E::current(place, files)),
            UpdateRole::tellsOnly("Trov is not in an Applications folder"));

  // No identifier, or a path that is no bundle: nothing to replace.
  place.bundleID.reset();
  EXPECT_FALSE(E::current(place, files).isBundled);
  place.bundleID = "example.trov.mac";
  // The identifier is back, so now it is the path without the .app ending that makes this no
  // bundle.
  place.bundlePath = apps / "trov";
  EXPECT_EQ(E::decide(E::current(place, files)),
            UpdateRole::stepsAside("this build has no bundle to replace"));
}

}  // namespace
}  // namespace trov
