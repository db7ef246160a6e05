// The TrovFinder program killed with SIGKILL while changes it has answered
// are still on their way to the trov: the next host carries out every one
// (the bytes of the last close, a rename, a removal), and never numbers a
// name against a file of its own. And one whose upload's answer is lost
// while the trov is out of reach carries out all it answered once the trov
// is back, however its changes wait on one another.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "MountRig.hpp"
#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "TrovProvider/FinderControl.hpp"

namespace trov {
namespace killed {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // name → bytes

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens `file` for writing with `flags`, writes `bytes` and closes it: true
// when every call returned 0.
bool writeFile(const fs::path& file, std::string_view bytes, int flags) {
  const int fd = ::open(file.c_str(), O_WRONLY | flags, 0644);
  const bool wrote = fd >= 0 && writeAll(fd, bytes);
  return fd >= 0 && ::close(fd) == 0 && wrote;
}

// The files directly in a folder, with their bytes.
Files filesIn(const fs::path& folder) {
  Files files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.is_regular_file(error))
      files[entry.path().filename().string()] = readFile(entry.path()).value_or("(unreadable)");
  return files;
}

class KilledHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
    start();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "The hosts' log:\n" << readFile(hostLog).value_or("") << "\n";
  }
  void start() {
    host = spawnDetached(TROV_FINDER_PROGRAM, {}, hostLog);
    ASSERT_TRUE(test::eventually([&] { return session.mounted(); })) << "the host never mounted";
  }
  // SIGKILL, and a new host on a service that misbehaves no more.
  void killAndStart() {
    session.stopHost(SIGKILL);
    rig.service.clearFaults();
    start();
  }
  // How often the service has been asked `method` on a path with `part` in it.
  std::ptrdiff_t asked(const std::string& method, const std::string& part) const {
    const auto all = rig.service.requests();
    return std::count_if(all.begin(), all.end(), [&](const auto& r) {
      return r.method == method && r.path.find(part) != std::string::npos;
    });
  }
  Files inTrov(const std::string& folder) const {
    return filesIn(rig.service.filesFolder() / folder);
  }
  // True once the host has carried out all it noted and the trov holds
  // `files` in `folder`.
  bool settlesTo(const std::string& folder, const Files& files) {
    const bool done = test::eventually(
        [&] {
          std::error_code error;
          return fs::is_empty(session.domain.unsentFolder, error) && inTrov(folder) == files;
        },
        std::chrono::seconds(120));
    rig.service.waitForChecks();
    return done;
  }

  // True once `done` holds, the host asked to read the trov's feed every
  // half second meanwhile (at once, not on its own time).
  bool readingTheFeed(const std::function<bool()>& done, std::chrono::seconds within) {
    auto signalled = std::chrono::steady_clock::now();
    return test::eventually(
        [&] {
          if (std::chrono::steady_clock::now() - signalled > std::chrono::milliseconds(500)) {
            FinderControl().ask({{"op", "signal"}, {"domain", "trov-test"}});
            signalled = std::chrono::steady_clock::now();
          }
          return done();
        },
        within);
  }

  test::TrovRig rig;
  test::FinderSession session{rig};
  const fs::path& root = session.root;
  pid_t& host = session.host;
  const fs::path hostLog = rig.dir.path() / "finder.log";
};

// Each change is answered while its way to the trov is held up (the
// service keeps its answer), then the host is killed: the next host
// carries the change out, whatever of it the trov had done.
TEST_F(KilledHost, WhatItAnsweredBeforeItWasKilledIsCarriedOutAfter) {
  // The service lands a file and never says so: the host does not know
  // the item its upload made.
  const std::string lostAnswer =
      R"({"method":"GET","path":"/api/upload/*","action":"no_answer","times":1000})";
  const auto write = [&](const std::string& name, const std::string& bytes, int flags) {
    return writeFile(root / "Jobs" / name, bytes, flags);
  };
  const auto landed = [&](const std::string& name, const std::string& bytes) {
    return test::eventually([&] { return rig.service.fileBytes("Jobs/" + name) == bytes; });
  };
  const struct {
    const char* what;
    Files before;                  // landed first
    std::string fault;             // then the service misbehaves
    std::function<bool()> change;  // true when every call returned 0
    std::string awaited;  // the host is killed once it has asked this of the trov (a method)
    Files after;
  } cases[] = {
      {"new bytes written over a new file whose upload's answer was lost",
       {},
       lostAnswer,
       [&] {
         return write("f.bin", "first", O_CREAT | O_EXCL) && landed("f.bin", "first") &&
                write("f.bin", "SECOND", 0);
       },
       "",
       {{"f.bin", "SECOND"}}},
      {"a new file removed once its upload had landed unanswered",
       {},
       lostAnswer,
       [&] {
         return write("g.bin", "gone", O_CREAT | O_EXCL) && landed("g.bin", "gone") &&
                ::unlink((root / "Jobs/g.bin").c_str()) == 0;
       },
       "",
       {}},
      {"a file removed while its new bytes were being sent",
       {{"h.bin", "old"}},
       lostAnswer,
       [&] {
         return write("h.bin", "new", O_TRUNC) && landed("h.bin", "new") &&
                ::unlink((root / "Jobs/h.bin").c_str()) == 0;
       },
       "",
       {}},
      {"a safe save whose rename over the old file was half done",
       {{"notes.txt", "old notes"}, {"notes.txt.tmp", "new notes"}},
       R"({"method":"DELETE","path":"/api/files","action":"no_answer","times":1000})",
       [&] {
         // The rename waits for the trov to bin the old file, which it never answers.
         std::thread([from = root / "Jobs/notes.txt.tmp", to = root / "Jobs/notes.txt"] {
           ::rename(from.c_str(), to.c_str());
         }).detach();
         return true;
       },
       "DELETE",
       {{"notes.txt", "new notes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(test::run("rm -f " + test::quoted(root / "Jobs") + "/*").status, 0);
    for (const auto& [name, bytes] : c.before) ASSERT_TRUE(write(name, bytes, O_CREAT | O_EXCL));
    ASSERT_TRUE(settlesTo("Jobs", c.before));
    rig.service.addFault(c.fault);
    const auto before = asked(c.awaited, "/api/files");
    ASSERT_TRUE(c.change()) << std::strerror(errno);
    if (!c.awaited.empty()) {
      ASSERT_TRUE(test::eventually([&] { return asked(c.awaited, "/api/files") > before; }));
    }
    killAndStart();
    EXPECT_TRUE(settlesTo("Jobs", c.after)) << testing::PrintToString(inTrov("Jobs"));
    EXPECT_EQ(filesIn(root / "Jobs"), c.after);
  }
}

// A folder renamed over an empty one, which the trov carried out just as
// it went out of reach, its answer lost; then renamed back and written in.
// The host does not know where the trov has the folder: it renames it back
// once the trov answers again, and the new file lands in it there; also
// when the host is killed while the trov is out of reach, and the next
// host does.
TEST_F(KilledHost, ARenameWhoseAnswerWasLostIsFollowedAfterAKill) {
  const std::string noFeed =
      R"({"method":"GET","path":"/api/changes*","action":"drop","times":1000})";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "not killed");
    const std::string trovF = killed ? "Jobs/K" : "Jobs/F";
    const fs::path f = root / trovF;
    ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((f / "D").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((f / "E").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(f / "D/1.bin", "one", O_CREAT | O_EXCL));
    ASSERT_TRUE(settlesTo(trovF + "/D", {{"1.bin", "one"}}));
    // The bin of the target goes through, the rename is carried out
    // unanswered, and nothing reaches the trov after it.
    rig.service.addFault(
        R"([{"method":"GET","path":"/api/item/*","action":"delay","delay_ms":1,"times":2},
            {"method":"DELETE","path":"/api/files","action":"delay","delay_ms":1,"times":1},
            {"method":"POST","path":"/api/files/rename","action":"drop_answer","times":1},
            {"path":"*","action":"drop","times":1000000}])");
    ASSERT_EQ(::rename((f / "D").c_str(), (f / "E").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(rig.service.fileBytes(trovF + "/E/1.bin"), "one");
    ASSERT_EQ(::rename((f / "E").c_str(), (f / "D").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(writeFile(f / "D/3.bin", "three", O_CREAT | O_EXCL));
    if (killed) {
      rig.service.stop();
      session.stopHost(SIGKILL);
      host = spawnDetached(TROV_FINDER_PROGRAM, {}, hostLog);
      std::this_thread::sleep_for(std::chrono::seconds(1));  // out of reach
      rig.service.start();
    }
    // Back, but its list of changes never reaches the hosts: only what the
    // host noted tells where the folder may be.
    rig.service.clearFaults();
    rig.service.addFault(noFeed);
    ASSERT_TRUE(test::eventually([&] { return session.mounted(); })) << "the host never mounted";
    const Files after = {{"1.bin", "one"}, {"3.bin", "three"}};
    EXPECT_TRUE(settlesTo(trovF + "/D", after)) << testing::PrintToString(inTrov(trovF + "/E"));
    EXPECT_FALSE(fs::exists(rig.service.filesFolder() / trovF / "E"));
    EXPECT_EQ(filesIn(f / "D"), after);
    EXPECT_FALSE(fs::exists(f / "E"));
    rig.service.clearFaults();
  }
}

// A rename over a file whose bin the trov carried out just as it went out
// of reach, its answer lost: the rename stands (the program is told so),
// and once the trov answers again it bins the target (already done) and
// renames the source into its place.
TEST_F(KilledHost, ARenameOverAFileWhoseBinWasUnansweredGoesOn) {
  ASSERT_TRUE(writeFile(root / "Jobs/a.txt", "a", O_CREAT | O_EXCL));
  ASSERT_TRUE(writeFile(root / "Jobs/b.txt", "b", O_CREAT | O_EXCL));
  ASSERT_TRUE(settlesTo("Jobs", {{"a.txt", "a"}, {"b.txt", "b"}}));
  rig.service.addFault(
      R"([{"method":"GET","path":"/api/item/*","action":"delay","delay_ms":1,"times":1},
          {"method":"DELETE","path":"/api/files","action":"drop_answer","times":1},
          {"path":"*","action":"drop","times":1000000}])");
  ASSERT_EQ(::rename((root / "Jobs/a.txt").c_str(), (root / "Jobs/b.txt").c_str()), 0)
      << std::strerror(errno);
  EXPECT_FALSE(fs::exists(root / "Jobs/a.txt"));  // its bytes are the trov's to fetch yet
  rig.service.clearFaults();
  EXPECT_TRUE(settlesTo("Jobs", {{"b.txt", "a"}})) << testing::PrintToString(inTrov("Jobs"));
  EXPECT_EQ(filesIn(root / "Jobs"), (Files{{"b.txt", "a"}}));
}

// A shell's redirection opens the file, hands it to the program on a
// second descriptor and closes the first before the program writes: a
// host killed while the program still writes sends nothing of it, and one
// killed right after the program's close sends the whole file.
TEST_F(KilledHost, ARedirectionLandsOnlyOnceItsLastDescriptorIsClosed) {
  ASSERT_EQ(test::run("printf old > " + test::quoted(root / "Jobs/kept.bin")).status, 0);
  ASSERT_TRUE(settlesTo("Jobs", {{"kept.bin", "old"}}));
  std::string big(24 << 20, '\0');
  std::mt19937_64 random(67);
  for (auto& c : big) c = static_cast<char>(random());
  const struct {
    const char* name;
    bool closed;
    Files after;
  } cases[] = {
      {"new.bin", false, {{"kept.bin", "old"}}},
      {"kept.bin", false, {{"kept.bin", "old"}}},
      {"new.bin", true, {{"kept.bin", "old"}, {"new.bin", big}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.closed ? ", closed" : ", still written"));
    const int fd = ::open((root / "Jobs" / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const int out = ::dup(fd);
    ASSERT_EQ(::close(fd), 0);
    for (std::size_t at = 0; at < big.size(); at += 1 << 20)
      ASSERT_TRUE(writeAll(out, std::string_view(big).substr(at, 1 << 20)));
    if (c.closed) {
      ASSERT_EQ(::close(out), 0);
    }
    killAndStart();
    if (!c.closed) ::close(out);  // on a dead mount
    EXPECT_TRUE(settlesTo("Jobs", c.after)) << testing::PrintToString(inTrov("Jobs").size());
    EXPECT_EQ(filesIn(root / "Jobs"), c.after);
  }
}

// A file closed and opened again at once (the host may not yet have heard
// that the first descriptor is gone), written and left open when the host
// is killed: the bytes of the close that returned land.
TEST_F(KilledHost, TheBytesOfTheLastCloseLandWhenTheFileIsWrittenAgain) {
  const fs::path file = root / "Jobs/again.bin";
  for (const std::string bytes : {"first close", "second close", "third close"}) {
    SCOPED_TRACE(bytes);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd >= 0 && writeAll(fd, bytes));
    ASSERT_EQ(::close(fd), 0);
    fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "UNCLOSED", 8, 0), 8);
    killAndStart();
    ::close(fd);  // on a dead mount
    EXPECT_TRUE(settlesTo("Jobs", {{"again.bin", bytes}}))
        << testing::PrintToString(inTrov("Jobs"));
  }
}

// Every folder and file below `top`, by its path under it ("/" after a folder).
std::set<std::string> treeOf(const fs::path& top) {
  std::set<std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    tree.insert(it->path().lexically_relative(top).string() + (it->is_directory(error) ? "/" : ""));
  return tree;
}

// A package manager's install: files staged in a folder that is then
// renamed into place. Two uploads' finishes are held at the service until
// after the rename and the host's death; the next host sends those files
// again where they are now. When the held ones land at last, at the paths
// they began with, the trov makes the folders there again: those copies and
// folders go, and only the places the program made remain, in the trov and
// in the mount. They land after the next host has moved the folder, or
// before it starts (the killed host had moved the folder, and the next one
// reads the feed from its start on).
TEST_F(KilledHost, UploadsThatLandLateLeaveNothingWhereNoProgramMadeIt) {
  const fs::path modules = root / "Jobs/node_modules";
  const fs::path staged = modules / ".staging/pkg-h";
  const auto put = [](const fs::path& file, const std::string& bytes) {
    return writeFile(file, bytes, O_CREAT | O_EXCL);
  };
  const std::set<std::string> made = {"node_modules/",
                                      "node_modules/.staging/",
                                      "node_modules/pkg/",
                                      "node_modules/pkg/lib/",
                                      "node_modules/pkg/package.json",
                                      "node_modules/pkg/lib/m0.js",
                                      "node_modules/pkg/lib/m1.js",
                                      "node_modules/pkg/lib/sub/",
                                      "node_modules/pkg/lib/sub/x.js"};
  const auto rewrite = [](const fs::path& file, const std::string& bytes) {
    return writeFile(file, bytes, O_TRUNC);
  };
  const auto lateLines = [&] {
    const std::string log = readFile(hostLog).value_or("");
    std::ptrdiff_t lines = 0;
    for (auto at = log.find("landed there late"); at != std::string::npos;
         at = log.find("landed there late", at + 1))
      ++lines;
    return lines;
  };
  for (const bool beforeRestart : {false, true}) {
    SCOPED_TRACE(beforeRestart ? "landed before the next host started" : "landed after it moved");
    const auto lateBefore = lateLines();
    ASSERT_EQ(test::run("rm -rf " + test::quoted(modules)).status, 0);
    ASSERT_TRUE(test::eventually([&] { return treeOf(rig.service.filesFolder() / "Jobs").empty(); },
                                 std::chrono::seconds(60)));
    ASSERT_EQ(test::run("mkdir -p " + test::quoted(staged / "lib/sub")).status, 0);
    ASSERT_TRUE(put(staged / "package.json", "{}") && put(staged / "lib/m0.js", "m0"));
    ASSERT_TRUE(settlesTo("Jobs/node_modules/.staging/pkg-h/lib", {{"m0.js", "m0"}}));
    rig.service.addFault(
        R"({"method":"POST","path":"/api/upload/*/finish","action":"delay","times":2})");
    const auto finishes = asked("POST", "/finish");
    ASSERT_TRUE(put(staged / "lib/m1.js", "m1") && put(staged / "lib/sub/x.js", "x"));
    ASSERT_TRUE(test::eventually([&] { return asked("POST", "/finish") == finishes + 2; }));
    // Written again (as an install rewrites what it unpacked): the held
    // uploads are of bytes the files no longer hold.
    ASSERT_TRUE(rewrite(staged / "lib/m1.js", "m1!") && rewrite(staged / "lib/sub/x.js", "x!"));
    ASSERT_EQ(::rename(staged.c_str(), (modules / "pkg").c_str()), 0);
    session.stopHost(SIGKILL);
    const auto land = [&] {
      rig.service.clearFaults();  // the held finishes go on, and land where they began
      EXPECT_TRUE(test::eventually([&] { return rig.uploadsLeftOpen().empty(); }));
      rig.service.waitForChecks();
    };
    if (beforeRestart) {
      auto& store = rig.service.store();
      store.move("Jobs/node_modules/.staging/pkg-h", "Jobs/node_modules");
      store.rename("Jobs/node_modules/pkg-h", "pkg");
      land();
      ASSERT_EQ(rig.service.fileBytes("Jobs/node_modules/.staging/pkg-h/lib/sub/x.js"), "x");
      start();
    } else {
      start();
      EXPECT_TRUE(settlesTo("Jobs/node_modules/pkg/lib", {{"m0.js", "m0"}, {"m1.js", "m1!"}}));
      EXPECT_EQ(inTrov("Jobs/node_modules/pkg/lib/sub"), (Files{{"x.js", "x!"}}));
      land();
    }
    const bool clean = readingTheFeed(
        [&] {
          std::error_code error;
          return fs::is_empty(session.domain.unsentFolder, error) &&
                 treeOf(rig.service.filesFolder() / "Jobs") == made &&
                 treeOf(root / "Jobs") == made;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(clean) << "the trov holds "
                       << testing::PrintToString(treeOf(rig.service.filesFolder() / "Jobs"))
                       << ", the mount shows " << testing::PrintToString(treeOf(root / "Jobs"));
    EXPECT_EQ(rig.service.fileBytes("Jobs/node_modules/pkg/lib/m1.js"), "m1!");
    EXPECT_EQ(rig.service.fileBytes("Jobs/node_modules/pkg/lib/sub/x.js"), "x!");
    EXPECT_EQ(lateLines(), lateBefore + 2);  // the two held uploads, seen as such
    if (HasFailure()) break;
  }
}

// A killed host's mkdir that the trov carries out only after the next host
// has started: where the folder it was made in still stands, the new one is
// there as if the call had been answered; where a program has removed that
// folder since, the trov makes it again for the mkdir, and neither is
// where a program put one.
TEST_F(KilledHost, AMkdirThatLandsLateLeavesNothingWhereNoProgramMadeIt) {
  const fs::path folder = root / "Jobs/P";
  const fs::path trovJobs = rig.service.filesFolder() / "Jobs";
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "its folder removed meanwhile" : "its folder still there");
    ASSERT_EQ(test::run("rm -rf " + test::quoted(folder)).status, 0);
    ASSERT_TRUE(test::eventually([&] { return treeOf(trovJobs).empty(); }));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(test::eventually([&] { return fs::is_directory(trovJobs / "P"); }));
    rig.service.addFault(R"({"method":"POST","path":"/api/folders","action":"delay","times":1})");
    const auto before = asked("POST", "/api/folders");
    std::thread([made = folder / "X"] { ::mkdir(made.c_str(), 0755); }).detach();
    ASSERT_TRUE(test::eventually([&] { return asked("POST", "/api/folders") > before; }));
    session.stopHost(SIGKILL);
    start();
    if (removed) {
      ASSERT_EQ(::rmdir(folder.c_str()), 0) << std::strerror(errno);
      ASSERT_TRUE(test::eventually([&] { return !fs::exists(trovJobs / "P"); }));
    }
    rig.service.clearFaults();  // the held mkdir goes on (and makes P again)
    ASSERT_TRUE(test::eventually([&] { return fs::is_directory(trovJobs / "P/X"); }));
    const std::set<std::string> made =
        removed ? std::set<std::string>{} : std::set<std::string>{"P/", "P/X/"};
    const bool settled =
        readingTheFeed([&] { return treeOf(trovJobs) == made && treeOf(root / "Jobs") == made; },
                       std::chrono::seconds(60));
    EXPECT_TRUE(settled) << "the trov holds " << testing::PrintToString(treeOf(trovJobs))
                         << ", the mount shows " << testing::PrintToString(treeOf(root / "Jobs"));
    if (HasFailure()) break;
  }
}

// Three files rotated through a fourth name (as an editor's swap file
// does) while the first of them is a new file whose first upload's finish
// the service holds unanswered, then new bytes written twice over the one
// now at x1, and the trov out of reach for a moment: the finish is cut
// unanswered, and never carried out however often it is sent. Nothing of that upload is where it
// began, so the new file goes as a new item to x3, which the trov still
// gives the item going to x2, which waits for x2, whose item waits for x1,
// which the lost upload still claims: a ring of waits, broken by letting
// the new file go first under a numbered name. Everything reaches the trov
// well within the bound, nothing is left held or numbered, and the host
// ends at once on SIGTERM.
TEST_F(KilledHost, ARingOfWaitsThroughALostFirstUploadIsBroken) {
  const fs::path jobs = root / "Jobs";
  const auto noted = [&] {
    std::error_code error;
    return std::distance(fs::directory_iterator(session.domain.unsentFolder, error),
                         fs::directory_iterator());
  };
  // Made first, it is the lowest of the ring: the one a ring of renames
  // alone would let go first.
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/*/finish","action":"stall_read","times":1})");
  const auto finishes = asked("POST", "/finish");
  ASSERT_TRUE(writeFile(jobs / "x1", "x1 first", O_CREAT | O_EXCL));
  // (The waits before the outage are long only for a loaded machine.)
  constexpr auto kLoaded = std::chrono::seconds(120);
  ASSERT_TRUE(test::eventually([&] { return asked("POST", "/finish") > finishes; }, kLoaded));
  // Sent again, that finish is never carried out: nothing of the upload lands.
  std::string held;
  for (const auto& r : rig.service.requests())
    if (r.method == "POST" && r.path.ends_with("/finish")) held = r.path;
  rig.service.addFault(R"({"method":"POST","path":")" + held +
                       R"(","action":"drop","times":1000000})");
  for (const char* name : {"x2", "x3"})
    ASSERT_TRUE(writeFile(jobs / name, name + std::string(" first"), O_CREAT | O_EXCL));
  // x2 and x3 are in the trov, and x1's bytes and note alone are left.
  ASSERT_TRUE(test::eventually(
      [&] {
        return inTrov("Jobs") == Files{{"x2", "x2 first"}, {"x3", "x3 first"}} && noted() == 2;
      },
      kLoaded))
      << testing::PrintToString(inTrov("Jobs"));
  for (const auto& [from, to] :
       {std::pair{"x1", ".x1.swp"}, {"x2", "x1"}, {"x3", "x2"}, {".x1.swp", "x3"}})
    ASSERT_EQ(::rename((jobs / from).c_str(), (jobs / to).c_str()), 0)
        << from << " to " << to << ": " << std::strerror(errno);
  for (const char* bytes : {"x1 second", "x1 third"})
    ASSERT_TRUE(writeFile(jobs / "x1", bytes, O_TRUNC));
  const Files rotated = {{"x1", "x1 third"}, {"x2", "x3 first"}, {"x3", "x1 first"}};
  EXPECT_EQ(filesIn(jobs), rotated);

  rig.service.stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // out of reach
  const auto back = std::chrono::steady_clock::now();
  rig.service.start();
  EXPECT_TRUE(settlesTo("Jobs", rotated)) << testing::PrintToString(inTrov("Jobs"));
  std::cerr << "every change in the trov "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - back)
                   .count()
            << " ms after it was back\n";
  EXPECT_EQ(filesIn(jobs), rotated);
  const std::string log = readFile(hostLog).value_or("");
  EXPECT_NE(log.find("changes wait for each other in a ring"), std::string::npos);
  // No change was held long enough to be logged as waiting.
  EXPECT_EQ(log.find("has waited"), std::string::npos);
  // It ends: how soon is held by the stop tests and the outage soak, not
  // by this test beside others on a loaded machine.
  EXPECT_LE(session.stopTakes(), std::chrono::seconds(30));
}

// ---- two writers, the host killed at random -------------------------------------------

// What a name may hold after a restart: the state after the last call that
// returned 0, or, for the call the host's death failed, after it as well.
using Held = std::optional<std::string>;  // none: no file

// One program changing its own files in the folder: new files, overwrites,
// pwrite, safe saves and removals. Every call is checked; the first that
// fails (the host died under it) ends the writer's turn.
struct Writer {
  std::string prefix;
  fs::path folder;
  std::mt19937_64 random;
  std::map<std::string, Held> files{};                // after every call that returned 0
  std::map<std::string, std::vector<Held>> either{};  // names the failed call may have changed
  int answered = 0;                                   // calls that returned 0
  std::string failure{};                              // the call that failed, and why
  std::map<std::string, std::string> calls{};         // each name's calls this round, for a failure

  std::string bytes() {
    const std::size_t size =
        random() % 8 == 0 ? (1 << 20) + random() % (3 << 20) : random() % (64 << 10);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  }
  // Ends the turn on a call that failed, which may have left each name as
  // it was or as in `maybe`.
  void said(const std::string& name, const std::string& call) { calls[name] += call + "; "; }
  bool failed(const std::string& call, std::map<std::string, Held> maybe = {}) {
    failure = call + ": " + std::strerror(errno);
    for (const auto& [name, held] : maybe) said(name, "failed: " + failure);
    for (const auto& [name, held] : maybe) either[name] = {files[name], held};
    return false;
  }
  // Writes `bytes` at `at` through a descriptor opened with `flags` and
  // closes it (after an fsync, with `sync`): the name then holds `after`.
  bool write(const std::string& name, int flags, std::string_view bytes, off_t at,
             const std::string& after, bool sync = false) {
    const int fd = ::open((folder / name).c_str(), O_WRONLY | flags, 0644);
    if (fd < 0) return failed("open " + name);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n =
          ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
      if (n <= 0) {
        ::close(fd);
        return failed("write " + name);
      }
      done += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) {
      ::close(fd);
      return failed("fsync " + name);
    }
    if (::close(fd) != 0) return failed("close " + name, {{name, after}});
    files[name] = after;
    said(name, "wrote " + std::to_string(bytes.size()) + " at " + std::to_string(at) + " (" +
                   std::to_string(flags) + "), holds " + std::to_string(after.size()));
    ++answered;
    return true;
  }
  bool put(const std::string& name, const std::string& bytes, int flags) {
    return write(name, flags, bytes, 0, bytes);
  }
  bool remove(const std::string& name) {
    if (::unlink((folder / name).c_str()) != 0) return failed("unlink " + name, {{name, {}}});
    files[name] = {};
    said(name, "removed");
    ++answered;
    return true;
  }
  // One change; false once a call failed.
  bool step() {
    const std::string name = prefix + std::to_string(random() % 6) + ".bin";
    const std::string temp = name + ".tmp";
    if (files[temp]) return remove(temp);  // a safe save's, left by a host's death
    const Held now = files[name];
    if (!now) return put(name, bytes(), O_CREAT | O_EXCL);
    switch (random() % 4) {
      case 0:
        return put(name, bytes(), O_TRUNC);
      case 1: {
        const std::size_t at = random() % (now->size() + 1);
        std::string patch(1 + random() % 4096, '\0');
        for (auto& c : patch) c = static_cast<char>(random());
        std::string after = *now;
        if (after.size() < at + patch.size()) after.resize(at + patch.size());
        after.replace(at, patch.size(), patch);
        return write(name, 0, patch, static_cast<off_t>(at), after);
      }
      case 2: {
        const std::string saved = bytes();
        if (!write(temp, O_CREAT | O_EXCL, saved, 0, saved, true)) return false;
        if (::rename((folder / temp).c_str(), (folder / name).c_str()) != 0)
          return failed("rename " + temp, {{temp, {}}, {name, saved}});
        files[temp] = {};
        files[name] = saved;
        said(name, "renamed " + temp + " over it");
        ++answered;
        return true;
      }
      default:
        return remove(name);
    }
  }
};

// What the checker found over the rounds.
struct Tally {
  int kills = 0;
  int answered = 0;
  int lost = 0;      // a name without the bytes its last answered call left
  int back = 0;      // a removed name that holds a file again
  int numbered = 0;  // a name no writer made: "x (2).bin"
  int mountDiffers = 0;
  int recordsDiffer = 0;  // the service's records and its files disagree
};

// Two writers at once, the host killed with SIGKILL at a random moment,
// again and again; after each restart every name holds what the calls that
// returned 0 left in it. A few rounds in the suite; scripts/mount-kill-soak
// --writers asks for many more (TROV_KILL_ROUNDS, TROV_KILL_SEED).
TEST_F(KilledHost, TwoWritersLoseNothingTheyWereAnsweredWhenTheHostIsKilled) {
  const char* rounds = std::getenv("TROV_KILL_ROUNDS");
  const char* seed = std::getenv("TROV_KILL_SEED");
  std::mt19937_64 random(seed && *seed ? std::stoull(seed) : 58);
  const int roundCount = rounds && *rounds ? std::stoi(rounds) : 3;
  const fs::path folder = root / "Jobs/Writers";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The trov answers slowly, as a busy service far away does: kills often
  // come between a change made in the trov and the host hearing of it.
  rig.service.addFault(
      R"([{"method":"GET","path":"/api/upload/*","action":"delay","delay_ms":300,"times":1000000},
          {"method":"DELETE","path":"/api/files","action":"delay","delay_ms":200,"times":1000000},
          {"method":"POST","path":"/api/files/rename","action":"delay","delay_ms":200,
           "times":1000000}])");
  std::vector<Writer> writers;
  for (const char* prefix : {"a-", "b-"})
    writers.push_back({prefix, folder, std::mt19937_64(random())});
  static const std::regex numberedName(R"(.* \(\d+\)(\.[^.]*)?)");
  Tally tally;
  for (int round = 0; round < roundCount; ++round) {
    const auto runFor = std::chrono::milliseconds(100 + random() % 2400);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                 std::to_string(runFor.count()) + " ms");
    std::atomic<bool> killed = false;
    std::vector<std::thread> running;
    for (auto& w : writers)
      running.emplace_back([&w, &killed] {
        w.failure.clear();
        w.either.clear();
        w.calls.clear();
        while (!killed && w.step()) {
        }
        // A call that failed before the kill is a fault of its own.
        if (!killed && !w.failure.empty()) ADD_FAILURE() << w.prefix << " " << w.failure;
      });
    std::this_thread::sleep_for(runFor);
    killed = true;  // the calls under way when it dies fail; no new one begins
    session.stopHost(SIGKILL);
    for (auto& t : running) t.join();
    ++tally.kills;
    // What the killed host left noted, said should the round fail.
    std::string left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(session.domain.unsentFolder, error))
      if (entry.path().extension() == ".json")
        left += entry.path().filename().string() + " " + readFile(entry.path()).value_or("");
    start();
    const bool settled =
        test::eventually([&] { return fs::is_empty(session.domain.unsentFolder, error); },
                         std::chrono::seconds(300));
    rig.service.waitForChecks();
    EXPECT_TRUE(settled) << "the host never sent all it had noted";
    // With nothing left noted the host may still be binning what it sent
    // twice, and the trov's files and records are read one after the other:
    // look until they agree, then judge what is there.
    Files trov, shown;
    std::map<std::string, std::int64_t> recorded, stored;
    auto& store = rig.service.store();
    const auto folderId = store.itemAt("Jobs/Writers")["id"].get<std::int64_t>();
    test::eventually(
        [&] {
          trov = inTrov("Jobs/Writers");
          shown = filesIn(folder);
          recorded.clear();
          stored.clear();
          const auto records = store.children(folderId, 1000, "", false);
          for (const auto& item : records["items"])
            recorded[item["name"].get<std::string>()] = item["size"].get<std::int64_t>();
          for (const auto& [name, bytes] : trov)
            stored[name] = static_cast<std::int64_t>(bytes.size());
          return shown == trov && recorded == stored;
        },
        std::chrono::seconds(60));
    if (shown != trov) {
      ++tally.mountDiffers;
      ADD_FAILURE() << "the mount shows " << shown.size() << " files, the trov holds "
                    << trov.size();
    }
    if (recorded != stored) {
      ++tally.recordsDiffer;
      ADD_FAILURE() << "the service records " << recorded.size() << " files, its files/ holds "
                    << stored.size();
    }
    std::set<std::string> named;
    for (auto& w : writers) {
      for (auto& [name, held] : w.files) {
        named.insert(name);
        const auto it = trov.find(name);
        const Held got = it == trov.end() ? Held{} : Held{it->second};
        const auto maybe = w.either.find(name);
        const bool allowed =
            got == held || (maybe != w.either.end() &&
                            std::count(maybe->second.begin(), maybe->second.end(), got));
        if (!allowed) {
          (held ? tally.lost : tally.back) += 1;
          ADD_FAILURE() << name << ": the trov holds "
                        << (got ? std::to_string(got->size()) + " bytes" : "nothing")
                        << ", the last call that returned 0 left "
                        << (held ? std::to_string(held->size()) + " bytes" : "nothing")
                        << "; this round: " << w.calls[name];
        }
        held = got;  // the next round goes on from what is there
      }
      tally.answered += std::exchange(w.answered, 0);
    }
    for (const auto& [name, bytes] : trov)
      if (!named.count(name)) {
        if (std::regex_match(name, numberedName)) ++tally.numbered;
        ADD_FAILURE() << "the trov holds " << name << ", a name no writer made";
      }
    if (HasFailure()) {
      std::cerr << "What the killed host had noted:\n" << left;
      break;
    }
  }
  std::cerr << tally.kills << " kills, " << tally.answered << " calls answered: " << tally.lost
            << " changes lost, " << tally.numbered << " numbered names, " << tally.back
            << " removed files back, " << tally.mountDiffers << " rounds where the mount differed, "
            << tally.recordsDiffer << " where the service's records did\n";
}

}  // namespace killed
}  // namespace trov
