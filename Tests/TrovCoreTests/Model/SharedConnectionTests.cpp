/*
 * Exercises the connection details that are shared through a group's folder. SharedStore works out
 * the folder, then writes, reads and clears connection.json in it; SharedConnection derives names,
 * the server URL and domain identifiers from its fields. The folder depends on environment
 * variables and on the bundle's info string, which belong to the whole process, so the test that
 * changes them puts them back through a scoped helper. In these tests trouble shows up as false or
 * an empty value, not as an exception.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/MainBundle.hpp"
#include "Support/ScopedBundleID.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

using namespace trov;
namespace fs = std::filesystem;

namespace {

// A valid connection with no folder list. Tests change single fields of it, and the expected names
// below rely on "Acme" and "/Projects".
SharedConnection sample() {
  return {"https://trov.example.com", "tok-123", "Acme", "/Projects", 42, 3, std::nullopt};
}

// Points the data folder at a temporary one and leaves the group unset.
class ScopedDataHome {
 public:
  // The old values are saved before anything is changed. The group is only remembered here; tests
  // set it themselves and the destructor puts it back.
  explicit ScopedDataHome(const fs::path& home) {
    save("XDG_DATA_HOME", dataHome_);
    save("TROV_GROUP_CONTAINER", container_);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::unsetenv("TROV_GROUP_CONTAINER");
    group_ = MainBundle::infoString("TROVAppGroup");
  }
  // Runs even when an ASSERT leaves the test early, so later tests in the same process find the
  // settings as they were.
  ~ScopedDataHome() {
    restore("XDG_DATA_HOME", dataHome_);
    restore("TROV_GROUP_CONTAINER", container_);
    MainBundle::setInfoString("TROVAppGroup", group_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    // The value is copied into a string, because a later setenv may invalidate the pointer that
    // getenv returned.
    if (const char* v = std::getenv(name)) into = v;
  }
  // A variable that was not set must be removed again, as setting it to an empty text would not be
  // the same state.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> dataHome_, container_, group_;
};

}  // namespace

TEST(SharedStore, FolderComesFromTheGivenGroupOrTheProgramsGroup) {
  test::TempDir dir;
  ScopedDataHome home(dir.path());

  MainBundle::setInfoString("TROVAppGroup", std::nullopt);
  EXPECT_EQ(SharedStore::groupID(), std::nullopt);
  EXPECT_EQ(SharedStore::folder(), std::nullopt);
  EXPECT_EQ(SharedStore::folder(std::string("group.x")), dir.path() / "group.x");
  // A group ID has to be one plain folder name. With these the path would be the data folder
  // itself, its parent or something nested deeper.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(SharedStore::folder(std::string(bad)), std::nullopt) << bad;
  }

  MainBundle::setInfoString("TROVAppGroup", "group.example.trov");
  EXPECT_EQ(SharedStore::folder(), dir.path() / "group.example.trov");
  EXPECT_EQ(SharedStore::folder(std::string("group.other")), dir.path() / "group.other");
  // An empty given group does not fall back to the program's.
  EXPECT_EQ(SharedStore::folder(std::string("")), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "group.example.trov"));  // creates nothing

  // An empty group in the bundle counts as no group at all.
  MainBundle::setInfoString("TROVAppGroup", "");
  EXPECT_EQ(SharedStore::folder(), std::nullopt);
}

TEST(SharedStore, WritesPrivatelyAndReadsBack) {
  test::TempDir dir;
  const fs::path folder = dir / "group";
  SharedConnection c = sample();
  c.folders = std::vector<std::string>{"A", "B"};
  ASSERT_TRUE(SharedStore::write(c, folder));
  EXPECT_EQ(SharedStore::read(folder), c);
  // The file holds the token, so only the owner may open the folder or read the file. The write
  // makes the folder itself, as nothing created it before.
  EXPECT_EQ(test::modeOf(folder), 0700u);
  EXPECT_EQ(test::modeOf(folder / "connection.json"), 0600u);

  // An older file of another mode is replaced by a private one.
  ::chmod((folder / "connection.json").c_str(), 0644);
  ASSERT_TRUE(SharedStore::write(sample(), folder));
  EXPECT_EQ(test::modeOf(folder / "connection.json"), 0600u);
  EXPECT_EQ(SharedStore::read(folder), sample());

  SharedStore::clear(folder);
  EXPECT_EQ(SharedStore::read(folder), std::nullopt);
  SharedStore::clear(folder);  // nothing there: nothing happens

  // With no folder a write reports false, a read finds nothing and a clear does nothing.
  EXPECT_FALSE(SharedStore::write(sample(), std::nullopt));
  EXPECT_EQ(SharedStore::read(std::nullopt), std::nullopt);
  SharedStore::clear(std::nullopt);
}

TEST(SharedStore, FailedWriteLeavesNoTokenBehind) {
  test::TempDir dir;
  const fs::path folder = dir / "group";
  // A folder where the file should be makes the final replace fail.
  fs::create_directories(folder / "connection.json");
  EXPECT_FALSE(SharedStore::write(sample(), folder));
  // The one entry left is the blocking folder itself, and it is still empty. Any temporary file
  // with the token in it would show up here as a second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(folder / "connection.json"));
}

TEST(SharedStore, BadFilesReadAsAbsent) {
  test::TempDir dir;
  const char* good =
      R"({"rootPath":"","level":1,"server":"s","token":"t","clientName":"c","rootID":7})";
  // The keys may come in any order, and a missing folder list is allowed.
  dir.write("ok/connection.json", good);
  const auto read = SharedStore::read(dir / "ok");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->folders, std::nullopt);
  dir.write("null/connection.json",
            R"({"server":"s","token":"t","clientName":"c","rootPath":"","rootID":7,"level":1,)"
            R"("folders":null, "extra": [1]})");
  // A null folder list and an unknown key do not spoil the file.
  EXPECT_TRUE(SharedStore::read(dir / "null"));

  // Apart from the first three, which hold no JSON object, each text has a single flaw: no token,
  // a rootID given as text, a folder that is not a string, or a level that is not a whole number.
  // One flaw is enough to reject the whole file.
  for (const char* bad : {
           "not json",
           "",
           "[]",
           R"({"server":"s","clientName":"c","rootPath":"","rootID":7,"level":1})",
           R"({"server":"s","token":"t","clientName":"c","rootPath":"","rootID":"7","level":1})",
           R"({"server":"s","token":"t","clientName":"c","rootPath":"","rootID":7,"level":1,)"
           R"("folders":[1]})",
           R"({"server":"s","token":"t","clientName":"c","rootPath":"","rootID":7,"level":1.5})",
       }) {
    dir.write("bad/connection.json", bad);
    EXPECT_EQ(SharedStore::read(dir / "bad"), std::nullopt) << bad;
  }
}

TEST(SharedConnection, DerivedValues) {
  SharedConnection c = sample();
  EXPECT_EQ(c.shownFolders(), std::nullopt);
  // An empty list means the same as no list: both give no value, not an empty set.
  c.folders = std::vector<std::string>{};
  EXPECT_EQ(c.shownFolders(), std::nullopt);
  c.folders = std::vector<std::string>{"A", "A", "B"};
  EXPECT_EQ(c.shownFolders(), (std::set<std::string>{"A", "B"}));

  // A leading slash is dropped from the root path, and with an empty path the brackets go as well.
  EXPECT_EQ(c.displayName(), "Acme (Projects)");
  c.rootPath = "";
  EXPECT_EQ(c.displayName(), "Acme");
  c.rootPath = "Studio";
  EXPECT_EQ(c.displayName(), "Acme (Studio)");

  EXPECT_EQ(sample().serverURL(), "https://trov.example.com");
  // A usable address needs a scheme and a host, has no spaces and only well-formed percent
  // escapes. A bare host name is therefore refused, while a port, an escaped path and a query are
  // accepted below.
  for (const char* bad :
       {"", "not a url", "://x", "http://a b", "http://x/%zz", "trov.example.com"}) {
    c.server = bad;
    EXPECT_EQ(c.serverURL(), std::nullopt) << bad;
  }
  c.server = "http://127.0.0.1:8080/base%20x?q=1";
  EXPECT_TRUE(c.serverURL());
}

TEST(SharedConnection, DomainIdentifierAndPrefix) {
  // A ".mac" at the very end gives way to ".finder."; anywhere else it stays, and ".finder." is
  // simply added.
  EXPECT_EQ(SharedConnection::domainPrefix("example.trov.mac"), "example.trov.finder.");
  EXPECT_EQ(SharedConnection::domainPrefix("example.trov.mac.unbundled"),
            "example.trov.mac.unbundled.finder.");
  struct Case {
    const char* root;
    const char* suffix;
  };
  // An empty root gets a fixed word, other roots eight hex digits that depend on the path. The
  // values are pinned because a change in how they are made would give the same root a new
  // identifier.
  for (const Case& k :
       {Case{"", "trov"}, Case{"a", "e40c292c"}, Case{"/Photos 2024", "0765b491"}}) {
    SharedConnection c = sample();
    c.rootPath = k.root;
    EXPECT_EQ(c.domainIdentifier("example.trov.mac"),
              std::string("example.trov.finder.") + k.suffix);
    // The suffix depends on the root alone, so another bundle ID changes only the prefix.
    EXPECT_EQ(c.domainIdentifier("B"), std::string("B.finder.") + k.suffix);
  }
  test::ScopedBundleID bundle("example.trov.mac.beta");
  SharedConnection c = sample();
  c.rootPath = "a";
  // Without an argument the bundle ID of the running program is used. The root "a" gives the same
  // e40c292c as above.
  EXPECT_EQ(c.domainIdentifier(), "example.trov.mac.beta.finder.e40c292c");
}
