// The TrovFinder program told to stop (SIGTERM) while changes wait on a
// trov it cannot reach: it ends within seconds whatever waits, and the
// next start, with the trov back, carries out what was noted.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "MountRig.hpp"
#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "TrovProvider/DomainRegistry.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;

bool writeFile(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && wrote;
}

class HostStop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "The hosts' log:\n" << readFile(hostLog).value_or("") << "\n";
  }
  void start() {
    host = spawnDetached(TROV_FINDER_PROGRAM, {}, hostLog);
    ASSERT_TRUE(test::eventually([&] { return session.mounted(); })) << "the host never mounted";
  }
  std::chrono::milliseconds stopTakes() { return session.stopTakes(); }
  std::size_t requestsFor(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& r : rig.service.requests())
      if (r.target.find(part) != std::string::npos) ++n;
    return n;
  }
  // With the trov back and a new host, everything noted has been carried out.
  bool settles() {
    return test::eventually(
        [&] {
          std::error_code error;
          return fs::is_empty(session.domain.unsentFolder, error);
        },
        std::chrono::seconds(180));
  }
  fs::path inTrov(const std::string& path) const { return rig.service.filesFolder() / path; }

  test::TrovRig rig;
  test::FinderSession session{rig};
  const fs::path& root = session.root;
  pid_t& host = session.host;
  const fs::path hostLog = rig.dir.path() / "finder.log";
};

constexpr auto kStopsWithin = std::chrono::seconds(5);

// Large files still being sent when the trov goes away, then the folder
// they are in moved out and its old parent renamed and removed: the bin of
// that parent waits for the move out, which cannot go.
TEST_F(HostStop, EndsWithinSecondsWhileMovesAndUploadsWaitOnAGoneTrov) {
  start();
  const auto jobs = root / "Jobs";
  ASSERT_EQ(::mkdir((jobs / "S").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((jobs / "S/d").c_str(), 0755), 0);
  // The chunks go slowly: the files are still on their way when the trov goes.
  rig.service.addFault(
      R"({"method":"PUT","path":"/api/upload/*","action":"delay","delay_ms":400,"times":100000})");
  const std::string big(20 << 20, 'x');
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    ASSERT_TRUE(writeFile(jobs / "S/d" / name, big + name));
  ASSERT_TRUE(test::eventually([&] { return requestsFor("/api/upload") > 0; }));
  rig.service.stop();
  EXPECT_EQ(::rename((jobs / "S/d").c_str(), (jobs / "M").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rename((jobs / "S").c_str(), (jobs / "S.old").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rmdir((jobs / "S.old").c_str()), 0) << std::strerror(errno);
  EXPECT_LE(stopTakes(), kStopsWithin);

  rig.service.clearFaults();
  rig.service.start();
  start();
  ASSERT_TRUE(settles()) << "changes still noted after three minutes";
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    EXPECT_EQ(readFile(inTrov("Jobs/M") / name), big + name) << name;
  EXPECT_FALSE(fs::exists(inTrov("Jobs/S")));
  EXPECT_FALSE(fs::exists(inTrov("Jobs/S.old")));
  EXPECT_EQ(readFile(jobs / "M/a.bin"), big + "a.bin");
}

// A program's call that waits on the trov (a mkdir the service holds
// unanswered) ends as the host is told to stop: it does not keep the mount,
// and so the host, alive.
TEST_F(HostStop, EndsWithinSecondsWhileAProgramsCallWaitsOnTheTrov) {
  start();
  rig.service.addFault(
      R"({"method":"POST","path":"/api/folders","action":"delay","times":100000})");
  std::atomic<int> answered{-1};
  std::thread program(
      [&] { answered = ::mkdir((root / "Jobs/held").c_str(), 0755) == 0 ? 0 : errno; });
  ASSERT_TRUE(test::eventually([&] { return requestsFor("/api/folders") > 0; }));
  EXPECT_LE(stopTakes(), kStopsWithin);
  program.join();
  EXPECT_NE(answered, 0);
  rig.service.clearFaults();
}

// More new files than may be created at once, their uploads held at the
// service: those waiting their turn end with the stop as those under way do.
TEST_F(HostStop, EndsWithinSecondsWhileFirstUploadsWaitTheirTurn) {
  start();
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"delay","times":100000})");
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(writeFile(root / "Jobs" / ("f" + std::to_string(i)), std::to_string(i)));
  ASSERT_TRUE(test::eventually([&] { return requestsFor("/api/upload/begin") >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(requestsFor("/api/upload/begin"), 3u) << "more first uploads at once than allowed";
  EXPECT_LE(stopTakes(), kStopsWithin);

  rig.service.clearFaults();
  start();
  ASSERT_TRUE(settles()) << "changes still noted after three minutes";
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(readFile(inTrov("Jobs/f" + std::to_string(i))), std::to_string(i));
}
// Many small files noted while the trov cannot be reached: each failed
// send must not hold the stop up in turn.
TEST_F(HostStop, EndsWithinSecondsWithManySmallFilesWaiting) {
  start();
  const auto many = root / "Jobs/many";
  ASSERT_EQ(::mkdir(many.c_str(), 0755), 0);
  rig.service.stop();
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(writeFile(many / ("f" + std::to_string(i)), "bytes " + std::to_string(i)));
  // Their first sends have failed, and more wait.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(stopTakes(), kStopsWithin);

  rig.service.start();
  start();
  ASSERT_TRUE(settles()) << "changes still noted after three minutes";
  for (int i = 0; i < 150; i += 37)
    EXPECT_EQ(readFile(inTrov("Jobs/many/f" + std::to_string(i))), "bytes " + std::to_string(i));
}

// A program still busy in the mount when the stop comes holds the unmount
// up; the sends' grace is counted from the stop, not added after it.
TEST_F(HostStop, ASlowUnmountLeavesNoGraceAfterIt) {
  start();
  const auto folder = root / "Jobs/busy";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  rig.service.stop();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(writeFile(folder / ("f" + std::to_string(i)), "waits " + std::to_string(i)));
  const int held = ::open((folder / "f0").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  std::thread program([&] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ::close(held);
  });
  // Before: the 4 s the unmount waited for the file, then the whole grace
  // (6.5 s in all). Now the 4 s, and at most the second the host gives a
  // connection that a copy of the mount keeps (a mount namespace another
  // process made meanwhile, as other tests do).
  EXPECT_LE(stopTakes(), std::chrono::milliseconds(5500));
  program.join();

  rig.service.start();
  start();
  ASSERT_TRUE(settles()) << "changes still noted after three minutes";
  EXPECT_EQ(readFile(inTrov("Jobs/busy/f4")), "waits 4");
}

// A program whose current folder is in the mount, with nothing open there,
// keeps the detached mount up for as long as it runs: the host does not
// wait for it.
TEST_F(HostStop, AProgramsCurrentFolderInTheMountDoesNotHoldTheStop) {
  start();
  const auto folder = root / "Jobs/here";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  rig.service.stop();
  ASSERT_TRUE(writeFile(folder / "waits.txt", "waits"));
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    if (::chdir(folder.c_str()) == 0) ::sleep(30);
    ::_exit(0);
  }
  ASSERT_TRUE(test::eventually([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(program) + "/cwd", error) == folder;
  }));
  EXPECT_LE(stopTakes(), kStopsWithin);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);

  rig.service.start();
  start();
  ASSERT_TRUE(settles()) << "changes still noted after three minutes";
  EXPECT_EQ(readFile(inTrov("Jobs/here/waits.txt")), "waits");
}

// What an earlier host left noted: files in folders the trov has never
// had, and ten thousand notes read at the start.
TEST_F(HostStop, EndsWithinSecondsWhateverAnEarlierHostLeftNoted) {
  const auto unsent = session.domain.unsentFolder;
  fs::create_directories(unsent);
  const auto note = [&](const std::string& staged, const std::string& parent,
                        const std::string& name) {
    ASSERT_TRUE(writeFile(unsent / staged, "left " + name));
    DomainRegistry::UnsentNote n;
    n.name = name;
    n.parent = parent;
    n.key = staged;
    n.seq = 1;
    DomainRegistry::writeNote(unsent / staged, n, Lasting::throughProcessDeath);
  };
  const struct {
    const char* what;
    int notes;
    const char* parent;
    bool whileStarting;  // SIGTERM before the mount answers
  } cases[] = {
      {"a folder identifier that is not one", 1, "abc", false},
      {"a folder identifier of twenty digits", 1, "12345678901234567890", false},
      {"ten thousand notes", 10000, "12345678901234567891", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.notes; ++i)
      note("staged" + std::to_string(i), c.parent, "n" + std::to_string(i) + ".txt");
    const auto asked = requestsFor(c.parent);
    host = spawnDetached(TROV_FINDER_PROGRAM, {}, hostLog);
    if (c.whileStarting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      ASSERT_TRUE(test::eventually([&] { return session.mounted(); }));
      // Not asked for again and again while the host runs.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_LE(requestsFor(c.parent) - asked, 6u);
    }
    EXPECT_LE(stopTakes(), kStopsWithin);
    EXPECT_FALSE(session.mounted());
    // What it could not carry out stays noted.
    EXPECT_TRUE(fs::exists(unsent / "staged0"));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(unsent, error))
      fs::remove_all(entry.path(), error);
  }
}

}  // namespace
}  // namespace trov
