// A domain mounted for real with FUSE against the local trov service, used
// through ordinary programs.
#include <sys/xattr.h>

#include <fstream>
#include <set>
#include <sstream>

#include "MountRig.hpp"
#include "Support/FileProviderHost.hpp"

namespace trov {
namespace {

using test::quoted;
using test::run;

std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::optional<std::string> trovId(const std::filesystem::path& path) {
  char buffer[256];
  const ssize_t got = ::getxattr(path.c_str(), "user.trov.id", buffer, sizeof buffer);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(got));
}

class FuseDomainMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain = rig.registry.add("trov-test", "Example Films");
    FuseDomainMount::Options options;
    options.changesEvery = std::chrono::hours(1);  // the tests signal
    options.log = [this](const std::string& line) {
      rig.log->write({LogLevel::info, "host", "mount", line});
    };
    options.rootFailed = [this](const std::string& domain, std::int64_t code) {
      std::lock_guard lock(mutex);
      rootFailures.push_back(domain + " " + std::to_string(code));
    };
    mount = std::make_unique<FuseDomainMount>(domain, rig.maker(), options);
    if (const auto why = test::mountOrWhy(*mount)) GTEST_SKIP() << *why;
    root = domain.visibleFolder;
  }
  void TearDown() override {
    mount.reset();
    ::umount2(domain.visibleFolder.c_str(), MNT_DETACH);  // after a failure part-way
  }
  bool logged(const std::string& start) {
    const auto all = rig.log->messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const auto& m) { return m.find(start) != std::string::npos; });
  }

  test::TrovRig rig;
  RegisteredDomain domain;
  std::unique_ptr<FuseDomainMount> mount;
  std::filesystem::path root;
  std::mutex mutex;
  std::vector<std::string> rootFailures;
};

TEST_F(FuseDomainMountTest, OrdinaryProgramsListReadWriteMoveAndBin) {
  EXPECT_EQ(root, rig.dir.path() / "home" / "Trov" / "Example Films");
  const auto listed = run("ls " + quoted(root));
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("Jobs"), std::string::npos) << listed.output;

  // cp lands the file in the trov once the upload that close() started ends.
  const std::string bytes(300'000, 'c');
  const auto local = rig.dir.write("local/cut.txt", bytes);
  const auto copied = run("cp " + quoted(local) + " " + quoted(root / "Jobs/"));
  ASSERT_EQ(copied.status, 0) << copied.output;
  mount->waitForUploads();
  rig.service.waitForChecks();
  EXPECT_EQ(rig.service.fileBytes("Jobs/cut.txt"), bytes);
  EXPECT_TRUE(trovId(root / "Jobs/cut.txt"));

  // Read back from the trov, not from what was staged here.
  EXPECT_EQ(run("cat " + quoted(root / "Jobs/cut.txt")).output, bytes);

  ASSERT_EQ(run("mkdir " + quoted(root / "Jobs/Proofs")).status, 0);
  const auto moved =
      run("mv " + quoted(root / "Jobs/cut.txt") + " " + quoted(root / "Jobs/Proofs/final.txt"));
  ASSERT_EQ(moved.status, 0) << moved.output;
  EXPECT_EQ(rig.service.fileBytes("Jobs/Proofs/final.txt"), bytes);
  EXPECT_EQ(rig.service.fileBytes("Jobs/cut.txt"), std::nullopt);
  EXPECT_EQ(contentsOf(root / "Jobs/Proofs/final.txt"), bytes);

  // rmdir of a folder with something in it is refused; rm bins.
  EXPECT_NE(run("rmdir " + quoted(root / "Jobs/Proofs")).status, 0);
  const auto removed = run("rm " + quoted(root / "Jobs/Proofs/final.txt"));
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(rig.service.fileBytes("Jobs/Proofs/final.txt"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root / "Jobs/Proofs/final.txt"));
  EXPECT_EQ(run("rmdir " + quoted(root / "Jobs/Proofs")).status, 0);
}

TEST_F(FuseDomainMountTest, AChangeInTheTrovShowsOnceTheWorkingSetIsSignalled) {
  const auto local = rig.dir.write("local/notes.txt", "first");
  ASSERT_EQ(run("cp " + quoted(local) + " " + quoted(root / "Jobs/")).status, 0);
  mount->waitForUploads();
  EXPECT_EQ(contentsOf(root / "Jobs/notes.txt"), "first");
  const auto id = trovId(root / "Jobs/notes.txt");
  ASSERT_TRUE(id);

  // Another computer changes the file and adds one beside it.
  auto other = rig.maker()(domain);
  test::FileProviderHost host(*other, nullptr);
  const auto item = host.item(FileProviderItemIdentifier(*id));
  ASSERT_TRUE(item.item) << test::describe(item.error);
  auto changed = BasicFileProviderItem::copyOf(*item.item);
  changed.size = 14;
  ASSERT_TRUE(host.modify(changed, FileProviderItemFields::contents,
                          rig.dir.write("local/second.txt", "second version"))
                  .item);
  BasicFileProviderItem added;
  added.name = "added.txt";
  added.parent = item.item->parentItemIdentifier();
  added.type = ContentType::data();
  ASSERT_TRUE(host.create(added, rig.dir.write("local/added.txt", "new")).item);

  mount->signal();
  EXPECT_TRUE(test::eventually([&] {
    return contentsOf(root / "Jobs/notes.txt") == "second version";
  })) << contentsOf(root / "Jobs/notes.txt");
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(root / "Jobs/added.txt"); }));

  ASSERT_TRUE(host.remove(FileProviderItemIdentifier(*id)).error == std::nullopt);
  mount->signal();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(root / "Jobs/notes.txt"); }));
}

TEST_F(FuseDomainMountTest, AFileTheTrovNoLongerHasGoesFromTheMountAtItsFirstRead) {
  const auto local = rig.dir.write("local/late.txt", "binned elsewhere");
  ASSERT_EQ(run("cp " + quoted(local) + " " + quoted(root / "Jobs/")).status, 0);
  mount->waitForUploads();
  const auto id = trovId(root / "Jobs/late.txt");
  ASSERT_TRUE(id);

  // Binned behind the mount's back, and the feed is not read (nobody
  // signals): the listing still shows the file until a read finds it gone.
  auto other = rig.maker()(domain);
  test::FileProviderHost host(*other, nullptr);
  ASSERT_TRUE(host.remove(FileProviderItemIdentifier(*id)).error == std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(root / "Jobs/late.txt"));
  EXPECT_NE(run("cat " + quoted(root / "Jobs/late.txt")).status, 0);
  EXPECT_TRUE(test::eventually([&] {
    return run("ls " + quoted(root / "Jobs")).output.find("late.txt") == std::string::npos;
  }));
  EXPECT_FALSE(std::filesystem::exists(root / "Jobs/late.txt"));
}

TEST_F(FuseDomainMountTest, AFolderTheTrovNoLongerHasGoesFromTheMountAtItsFirstListing) {
  auto other = rig.maker()(domain);
  test::FileProviderHost host(*other, nullptr);
  BasicFileProviderItem folder;
  folder.name = "Elsewhere";
  folder.parent = FileProviderItemIdentifier(*trovId(root / "Jobs"));
  folder.type = ContentType::folder();
  const auto made = host.create(folder, std::nullopt);
  ASSERT_TRUE(made.item) << test::describe(made.error);
  mount->signal();
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(root / "Jobs/Elsewhere"); }));

  // Binned behind the mount's back, the feed not read, and its first page
  // (sent ahead with the listing of Jobs) too old to be handed out: listing
  // it fails, and it goes from its parent.
  ASSERT_TRUE(host.remove(made.item->itemIdentifier()).error == std::nullopt);
  rig.clock.moveOn(std::chrono::minutes(11));
  run("ls " + quoted(root / "Jobs/Elsewhere"));  // ls takes the ENOENT as an empty folder
  EXPECT_TRUE(test::eventually([&] {
    return run("ls " + quoted(root / "Jobs")).output.find("Elsewhere") == std::string::npos;
  }));
}

// The trov bins the folder, and the answer is lost: the program is told the
// rmdir failed, and the folder goes from the mount once the trov answers,
// without waiting for the feed (not read here).
TEST_F(FuseDomainMountTest, AFolderWhoseBinsAnswerWasLostGoesOnceTheTrovAnswers) {
  ASSERT_EQ(::mkdir((root / "Jobs/P.old").c_str(), 0755), 0);
  mount->waitForUploads();
  ASSERT_TRUE(std::filesystem::is_directory(rig.service.filesFolder() / "Jobs/P.old"));
  // Carried out, its answer cut; the client's second try is cut before it is read.
  rig.service.addFault(
      R"([{"method":"DELETE","path":"/api/files","action":"drop_answer","times":1},
          {"method":"DELETE","path":"*","action":"drop","times":1000}])");
  EXPECT_NE(::rmdir((root / "Jobs/P.old").c_str()), 0);
  EXPECT_EQ(errno, EIO);
  rig.service.clearFaults();
  EXPECT_TRUE(test::eventually([&] {
    return run("ls -A " + quoted(root / "Jobs")).output.find("P.old") == std::string::npos;
  }));
  EXPECT_FALSE(std::filesystem::exists(rig.service.filesFolder() / "Jobs/P.old"));
}

TEST_F(FuseDomainMountTest, ARefusedBinIsLoggedByTheItemsNameAndTriedAgain) {
  // Removed while its upload runs: the bin goes once it has landed.
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"delay","delay_ms":1000,"times":1})");
  rig.service.addFault(
      R"({"method":"DELETE","path":"/api/files","action":"status","status":403,"times":1000})");
  const auto file = rig.dir.write("local/gone.txt", "gone bytes");
  ASSERT_EQ(run("cp " + quoted(file) + " " + quoted(root / "Jobs/")).status, 0);
  ASSERT_TRUE(test::eventually([&] {
    const auto all = rig.service.requests();
    return std::any_of(all.begin(), all.end(), [](const auto& r) {
      return r.target.find("/api/upload/begin") != std::string::npos;
    });
  }));
  ASSERT_EQ(::unlink((root / "Jobs/gone.txt").c_str()), 0);
  EXPECT_TRUE(test::eventually([&] { return logged("could not bin gone.txt: "); }));
  rig.service.clearFaults();
  mount->errorResolved();
  EXPECT_TRUE(test::eventually([&] { return !rig.service.fileBytes("Jobs/gone.txt"); }));
}

TEST_F(FuseDomainMountTest, AFailedUploadWaitsInTheUnsentFolderUntilSentOrHandedOver) {
  // Refused until the faults are cleared (the host tries again on its own).
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"status","status":403,"times":1000})");
  const auto first = rig.dir.write("local/first.txt", "first bytes");
  const auto second = rig.dir.write("local/second.txt", "second bytes");
  ASSERT_EQ(run("cp " + quoted(first) + " " + quoted(second) + " " + quoted(root / "Jobs/")).status,
            0);
  mount->waitForUploads();
  EXPECT_EQ(rig.service.fileBytes("Jobs/first.txt"), std::nullopt);
  EXPECT_TRUE(logged("could not send first.txt"));
  // Still shown, with the bytes written here.
  EXPECT_EQ(contentsOf(root / "Jobs/first.txt"), "first bytes");
  EXPECT_EQ(DomainRegistry::unsent(domain.unsentFolder).size(), 2u);

  // The application says the error is resolved: both go.
  rig.service.clearFaults();
  mount->errorResolved();
  EXPECT_TRUE(test::eventually([&] {
    return rig.service.fileBytes("Jobs/first.txt") == "first bytes" &&
           rig.service.fileBytes("Jobs/second.txt") == "second bytes";
  }));

  // Another one fails, and the domain is removed with it still unsent.
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"status","status":403,"times":1000})");
  const auto third = rig.dir.write("local/third.txt", "third bytes");
  ASSERT_EQ(run("cp " + quoted(third) + " " + quoted(root / "Jobs/")).status, 0);
  mount->waitForUploads();
  mount.reset();
  const auto kept = rig.registry.remove(domain.identifier);
  ASSERT_TRUE(kept);
  EXPECT_EQ(contentsOf(*kept / "third.txt"), "third bytes");
  EXPECT_FALSE(rig.registry.find(domain.identifier));
  EXPECT_FALSE(std::filesystem::exists(domain.materialisedFolder));
}

// Far more entries than one kernel request holds: each comes once, with its kind.
TEST_F(FuseDomainMountTest, AFolderOfManyItemsListsEachItemOnce) {
  int status = 0;
  for (int i = 0; i < 300; ++i)
    rig.service.store().createFolder("Jobs/Many/F" + std::to_string(1000 + i), status);
  const auto names = run("ls -1a " + quoted(root / "Jobs/Many"));
  std::istringstream lines(names.output);
  std::multiset<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen.size(), 302u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen.count("F" + std::to_string(1000 + i)), 1u);
  // With attributes, as ls -l reads them.
  const auto detailed = run("ls -la " + quoted(root / "Jobs/Many"));
  std::istringstream rows(detailed.output);
  int folders = 0;
  for (std::string row; std::getline(rows, row);) folders += row.rfind("d", 0) == 0;
  EXPECT_EQ(folders, 302) << detailed.output.substr(0, 400);
}

// Attributes outside the user namespace are not kept at all, which `ls -l`
// learns once per mount instead of asking again for every file.
TEST_F(FuseDomainMountTest, ExtendedAttributesAreTheUserNamespaceOnly) {
  const auto jobs = root / "Jobs";
  EXPECT_TRUE(trovId(jobs));
  const struct {
    const char* name;
    int error;
  } cases[] = {{"user.other", ENODATA},
               {"security.selinux", EOPNOTSUPP},
               {"system.posix_acl_access", EOPNOTSUPP},
               {"trusted.any", EOPNOTSUPP}};
  for (const auto& c : cases) {
    char buffer[64];
    EXPECT_EQ(::getxattr(jobs.c_str(), c.name, buffer, sizeof buffer), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
}

TEST_F(FuseDomainMountTest, ARootTheTrovRefusesToListNamesItsDomainToTheErrorWindow) {
  rig.service.addFault(R"({"method":"GET","path":"/api/items/*","action":"status","status":401})");
  EXPECT_NE(run("ls " + quoted(root)).status, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(rootFailures,
            std::vector<std::string>{"trov-test " + std::to_string(static_cast<int>(
                                                        ProviderError::Code::notAuthenticated))});
}

}  // namespace
}  // namespace trov
