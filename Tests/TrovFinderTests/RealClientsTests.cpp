// Programs people use on the mount (rsync, git, cp), through the TrovFinder
// program against the local trov service, judged by what the service holds
// and what the mount shows after the host is restarted, also after it was
// killed part-way.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "MountRig.hpp"

extern char** environ;

namespace trov {
namespace clients {

namespace fs = std::filesystem;
using test::quoted;
using test::run;

// Each entry under `folder` by its path relative to it: a file's size, or -1
// for a folder. Nothing when the folder is missing.
using Tree = std::map<std::string, std::int64_t>;
Tree treeOf(const fs::path& folder) {
  Tree tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const auto relative = fs::relative(it->path(), folder).string();
    tree[relative] = it->is_directory() ? -1 : static_cast<std::int64_t>(it->file_size());
  }
  return tree;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  if (!left || !right) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (true) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount()) return false;
    if (!std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
    if (left.gcount() == 0) return true;
  }
}

// What differs between two trees of the same names and bytes, one line per
// entry; empty when they agree.
std::string differences(const fs::path& expected, const fs::path& actual) {
  const Tree want = treeOf(expected), got = treeOf(actual);
  std::string out;
  for (const auto& [name, size] : want) {
    const auto it = got.find(name);
    if (it == got.end())
      out += "missing " + name + "\n";
    else if (it->second != size)
      out += name + " has " + std::to_string(it->second) + " bytes, not " + std::to_string(size) +
             "\n";
    else if (size >= 0 && !sameBytes(expected / name, actual / name))
      out += name + " has other bytes\n";
  }
  for (const auto& [name, size] : got)
    if (!want.count(name)) out += "unexpected " + name + "\n";
  return out;
}

// Bytes that do not compress, the same for the same seed.
std::string randomBytes(std::mt19937_64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// A tree of `count` small files spread over a few folders, and `large` files
// of the sizes given.
void makeTree(const test::TempDir& dir, const std::string& under, int count,
              const std::vector<std::size_t>& large, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (int i = 0; i < count; ++i) {
    const std::string folder = i % 4 == 0 ? "" : "part " + std::to_string(i % 4) + "/";
    const auto size = static_cast<std::size_t>(random() % 96'000);
    dir.write(under + "/" + folder + "file-" + std::to_string(i) + ".dat",
              randomBytes(random, size));
  }
  for (std::size_t i = 0; i < large.size(); ++i)
    dir.write(under + "/large/take-" + std::to_string(i) + ".mov", randomBytes(random, large[i]));
}

// Bytes a process has written so far (its kernel's count), or -1 once it is gone.
std::int64_t bytesWritten(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    std::int64_t value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return -1;
}

// `cp -r FROM/. TO/`, not waited for, its complaints dropped.
pid_t startCopy(const fs::path& from, const fs::path& to) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "/bin/cp", recursive = "-r", source = (from / ".").string(),
              target = to.string() + "/";
  char* argv[] = {program.data(), recursive.data(), source.data(), target.data(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

class RealClientsTest : public ::testing::Test {
 protected:
  static test::LocalTrovService::Options largeChunks() {
    test::LocalTrovService::Options options;
    options.chunkSize = 8 * 1024 * 1024;
    return options;
  }
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
    startHost();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "The hosts' log:\n" << run("cat " + quoted(hostLog)).output;
  }
  // TrovFinder as the session starts it, its log added to `hostLog`.
  void startHost() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, hostLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = TROV_FINDER_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    const int error = posix_spawn(&host, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(error, 0) << "cannot start " << program;
    ASSERT_TRUE(test::eventually([&] { return session.mounted(); }))
        << "the host never mounted " << root;
  }
  // Stops the host with `signal` and starts the next one, which mounts again.
  void restartHost(int signal) {
    session.stopHost(signal);
    startHost();
  }
  // True once the host holds nothing unsent, the trov shows what the mount
  // shows, and the service has checked what it was sent. A client's last
  // close reaches the host after close() has returned (the kernel sends the
  // release later), and until it does the file is staged without a note;
  // a rename or a removal that waits for a running upload leaves nothing
  // staged once the upload ends. So neither an empty list of noted files
  // nor an empty unsent folder alone says the host is done.
  bool settled(std::chrono::seconds guard = std::chrono::seconds(180)) {
    const bool done = test::eventually(
        [&] {
          std::error_code error;
          return fs::is_empty(domain.unsentFolder, error) && !error &&
                 treeOf(inTrov("Jobs")) == treeOf(root / "Jobs");
        },
        guard);
    rig.service.waitForChecks();
    return done;
  }
  fs::path inTrov(const std::string& path) const { return rig.service.filesFolder() / path; }

  test::TrovRig rig{largeChunks()};
  test::FinderSession session{rig};
  const RegisteredDomain& domain = session.domain;
  const fs::path& root = session.root;
  pid_t& host = session.host;
  const fs::path hostLog = rig.dir.path() / "finder.log";
};

// rsync writes each file under a temporary name beside it and renames it
// into place; the second run replaces every file that way.
TEST_F(RealClientsTest, RsyncOfATreeLandsUnderItsOwnNamesAndReplacesThem) {
  const auto source = rig.dir.path() / "tree";
  makeTree(rig.dir, "tree", 60, {5 * 1024 * 1024}, 17);
  const auto target = root / "Jobs/Synced";
  const auto synced = run("rsync -r " + quoted(source) + "/ " + quoted(target) + "/");
  ASSERT_EQ(synced.status, 0) << synced.output;
  EXPECT_TRUE(settled());
  EXPECT_EQ(differences(source, inTrov("Jobs/Synced")), "");

  rig.dir.write("tree/file-1.dat", "changed here");
  rig.dir.write("tree/part 2/added.txt", "added");
  const auto again = run("rsync -r " + quoted(source) + "/ " + quoted(target) + "/");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(settled());

  restartHost(SIGTERM);
  EXPECT_TRUE(settled());
  EXPECT_EQ(differences(source, inTrov("Jobs/Synced")), "");
  EXPECT_EQ(differences(source, target), "");
}

// git renames its lock files into place for every ref, the index and the
// configuration, and writes its objects read-only.
TEST_F(RealClientsTest, AGitRepositoryMadeInTheMountPassesFsckAfterARestart) {
  const auto repo = root / "Jobs/repo";
  const std::string git = "git -c safe.directory='*' -C " + quoted(repo) + " ";
  ASSERT_EQ(run("mkdir " + quoted(repo)).status, 0);
  for (const auto& step :
       {git + "init -q -b main", git + "config user.email editor@example.com",
        git + "config user.name Editor", "printf 'first cut\\n' > " + quoted(repo / "notes.txt"),
        "mkdir " + quoted(repo / "edl") + " && head -c 300000 /dev/urandom > " +
            quoted(repo / "edl/reel-1.edl"),
        git + "add -A", git + "commit -q -m 'First cut'",
        "printf 'second cut\\n' >> " + quoted(repo / "notes.txt"),
        git + "commit -q -a -m 'Second cut'", git + "tag v1"}) {
    const auto ran = run(step);
    ASSERT_EQ(ran.status, 0) << step << "\n" << ran.output;
  }
  EXPECT_TRUE(settled());

  restartHost(SIGTERM);
  EXPECT_TRUE(settled());
  EXPECT_EQ(differences(inTrov("Jobs/repo"), repo), "");
  const auto fsck = run(git + "fsck --strict");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(run(git + "log --format=%s v1").output, "Second cut\nFirst cut\n");
  EXPECT_EQ(run(git + "status --porcelain").output, "");
  EXPECT_EQ(run("cat " + quoted(repo / "notes.txt")).output, "first cut\nsecond cut\n");
}

// An archive manager unpacks into a hidden folder beside the target and
// renames the folder into place once every file is written.
TEST_F(RealClientsTest, AnArchiveUnpackedBesideItsPlaceLandsOnlyInTheFolderMovedIn) {
  makeTree(rig.dir, "shoot", 12, {}, 5);
  const auto source = rig.dir.path() / "shoot";
  const auto archive = rig.dir.path() / "shoot.tar";
  ASSERT_EQ(run("tar -cf " + quoted(archive) + " -C " + quoted(source) + " .").status, 0);
  const auto unpacking = root / "Jobs/.unpacking-shoot";
  const auto unpacked =
      run("mkdir " + quoted(unpacking) + " && tar -xf " + quoted(archive) + " -C " +
          quoted(unpacking) + " && mv " + quoted(unpacking) + " " + quoted(root / "Jobs/Shoot"));
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  EXPECT_TRUE(settled());
  EXPECT_EQ(differences(source, inTrov("Jobs/Shoot")), "");
  EXPECT_FALSE(fs::exists(inTrov("Jobs/.unpacking-shoot")));

  restartHost(SIGTERM);
  EXPECT_TRUE(settled());
  EXPECT_EQ(differences(source, inTrov("Jobs/Shoot")), "");
  EXPECT_FALSE(fs::exists(inTrov("Jobs/.unpacking-shoot")));
  EXPECT_EQ(differences(source, root / "Jobs/Shoot"), "");
  EXPECT_FALSE(fs::exists(unpacking));
}

// The host killed with SIGKILL at a chosen byte of a `cp -r`, again and
// again: whatever the service holds is a whole file under a name of the
// tree, and a last copy left alone brings every file.
TEST_F(RealClientsTest, KilledDuringATreeCopyTheTrovHoldsOnlyWholeFilesUnderTheirNames) {
  const std::vector<std::size_t> large{10 * 1024 * 1024, 20 * 1024 * 1024};
  makeTree(rig.dir, "tree", 300, large, 41);
  const auto source = rig.dir.path() / "tree";
  const Tree sourceTree = treeOf(source);
  std::int64_t total = 0;
  for (const auto& [name, size] : sourceTree) total += std::max<std::int64_t>(size, 0);
  ASSERT_EQ(run("mkdir " + quoted(root / "Jobs/Copy")).status, 0);

  // A fixed seed and a few rounds in the suite; scripts/mount-kill-soak
  // asks for many more with other seeds.
  const char* rounds = std::getenv("TROV_KILL_ROUNDS");
  const char* seed = std::getenv("TROV_KILL_SEED");
  std::mt19937_64 random(seed && *seed ? std::stoull(seed) : 2024);
  const int roundCount = rounds && *rounds ? std::stoi(rounds) : 3;
  for (int round = 0; round < roundCount; ++round) {
    const auto killAt = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(total));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(killAt) +
                 " bytes of " + std::to_string(total));
    const pid_t cp = startCopy(source, root / "Jobs/Copy");
    ASSERT_GT(cp, 0);
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto written = bytesWritten(cp);
          return written < 0 || written >= killAt;
        },
        std::chrono::seconds(300)));
    session.stopHost(SIGKILL);
    ::waitpid(cp, nullptr, 0);

    startHost();
    EXPECT_TRUE(settled());
    const auto held = inTrov("Jobs/Copy");
    for (const auto& [name, size] : treeOf(held)) {
      const auto it = sourceTree.find(name);
      if (it == sourceTree.end()) {
        ADD_FAILURE() << "the trov holds " << name << ", a name the tree does not have";
      } else if (it->second != size || (size >= 0 && !sameBytes(source / name, held / name))) {
        ADD_FAILURE() << "the trov holds " << name << " with " << size << " bytes, not the "
                      << it->second << " copied";
      }
    }
    EXPECT_EQ(treeOf(held), treeOf(root / "Jobs/Copy"));
    if (HasFailure()) return;
  }

  const auto whole = run("cp -r " + quoted(source) + "/. " + quoted(root / "Jobs/Copy") + "/");
  EXPECT_EQ(whole.status, 0) << whole.output;
  EXPECT_TRUE(settled());
  restartHost(SIGTERM);
  EXPECT_TRUE(settled());
  EXPECT_EQ(differences(source, inTrov("Jobs/Copy")), "");
  EXPECT_EQ(differences(source, root / "Jobs/Copy"), "");
}

// A large download renamed into place as it ends: its upload may begin at
// its close, and the rename stops it, so only the final name lands and the
// service keeps no upload open under the temporary one.
TEST_F(RealClientsTest, ALargeDownloadRenamedAtItsEndLandsOnlyUnderItsName) {
  const auto source = rig.dir.path() / "film.mov";
  ASSERT_EQ(run("head -c 80000000 /dev/urandom > " + quoted(source)).status, 0);
  const auto part = root / "Jobs/film.mov.part";
  const auto copied = run("cp " + quoted(source) + " " + quoted(part) + " && mv " + quoted(part) +
                          " " + quoted(root / "Jobs/film.mov"));
  ASSERT_EQ(copied.status, 0) << copied.output;
  EXPECT_TRUE(settled());
  EXPECT_EQ(treeOf(inTrov("Jobs")), (Tree{{"film.mov", 80000000}}));
  EXPECT_TRUE(sameBytes(source, inTrov("Jobs/film.mov")));
  EXPECT_EQ(rig.uploadsLeftOpen(), std::vector<std::string>{});
}

}  // namespace clients
}  // namespace trov
