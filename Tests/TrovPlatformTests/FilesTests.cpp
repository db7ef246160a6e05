/*
 * Tests the file helpers against the real file system: atomic writes, locks between processes,
 * appended lines, folder look-up, moves and tree removal. Apart from the test of environment
 * variables, each test works in a temporary folder of its own. The umask belongs to the whole
 * process, so the tests that change it put it back. Locks and appends are tried with forked
 * children, which leave by _exit or are killed and so never run on into the parent's part of the
 * test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Files.hpp"
#include "Support/Eventually.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"

namespace fs = std::filesystem;

using namespace trov;
using trov::test::modeOf;
using trov::test::TempDir;

TEST(AtomicWrite, NeverShowsAWiderModeThanAsked) {
  TempDir dir;
  const auto target = dir / "connection.json";
  const mode_t old = ::umask(0);  // the widest umask: the writer must not rely on it
  // Watch every file that appears in the folder while writing, and check its
  // mode the moment it is created.
  std::atomic<bool> done = false;
  // Holds the highest mode seen. Only the watcher writes it, so its load and store need not be one
  // atomic step. Starting from 0 makes the final comparison fail also when the watcher never
  // caught a file.
  std::atomic<unsigned> widest = 0;
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir.path(), ec)) {
        const unsigned m = modeOf(e.path());
        if (m) widest = std::max(widest.load(), m & 0777);
      }
    }
  });
  for (int i = 0; i < 200; ++i) writeFileAtomically(target, std::string(4096, 'x'), 0600);
  done = true;
  watcher.join();
  ::umask(old);
  EXPECT_EQ(widest.load(), 0600u);
  EXPECT_EQ(modeOf(target), 0600u);
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailedWriteLeavesTheOldFileWhole) {
  if (::geteuid() == 0) {
    // root ignores folder permissions; use a path whose parent is a file instead.
    TempDir dir;
    const auto target = dir / "queue.json";
    writeFileAtomically(target, "old");
    const auto asFolder = dir.write("plain", "x");
    EXPECT_THROW(writeFileAtomically(asFolder / "queue.json", "new"), FileError);
    // A rename onto a folder fails after the temporary file is written.
    fs::create_directory(dir / "folder");
    EXPECT_THROW(writeFileAtomically(dir / "folder", "new"), FileError);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // queue.json, plain and folder: a temporary file left behind by the failed rename would make
    // four.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
    return;
  }
  TempDir dir;
  const auto target = dir / "queue.json";
  writeFileAtomically(target, "old");
  ::chmod(dir.path().c_str(), 0500);
  // Mode 0500 denies the owner new entries in the folder, so no temporary file can be made there
  // although queue.json itself is writable. The mode then goes back to 0700 so that the folder can
  // be emptied.
  EXPECT_THROW(writeFileAtomically(target, "new"), FileError);
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(readFile(target), "old");
}

TEST(AtomicWrite, DefaultModeFollowsTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(022);
  writeFileAtomically(dir / "a.json", "{}");
  ::umask(old);
  // 0666 with the umask's 022 taken away leaves 0644.
  EXPECT_EQ(modeOf(dir / "a.json"), 0644u);
}

TEST(AtomicWrite, PiecesComeOutInOrderWhole) {
  // More pieces than one system call takes, empty ones among them, and one
  // larger than the rest together.
  std::vector<std::string> texts;
  // 358 of these 2,500 pieces are empty (0, 7, 14 up to 2499), so the writer must not take an
  // empty piece for the end of the list.
  for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  texts.push_back(std::string(1 << 20, 'z'));
  texts.push_back("end");
  // The views point into texts, which must not change from here on.
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string whole;
  for (const auto& t : texts) whole += t;
  TempDir dir;
  writeFileAtomically(dir / "queue.json", "old");
  writeFileAtomically(dir / "queue.json", pieces);
  EXPECT_EQ(readFile(dir / "queue.json"), whole);
  // An empty list still replaces the old content, with an empty file.
  writeFileAtomically(dir / "queue.json", std::span<const std::string_view>());
  EXPECT_EQ(readFile(dir / "queue.json"), "");
}

TEST(FileLock, ExcludesOtherProcessesAndFreesOnDeath) {
  TempDir dir;
  const auto path = dir / "running.lock";
  auto held = FileLock::tryAcquire(path);
  ASSERT_TRUE(held);
  const pid_t child = ::fork();
  // The child answers through its exit status, 0 meaning that it was refused the lock.
  if (child == 0) _exit(FileLock::tryAcquire(path) ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child must not get the lock";

  // Given up before the fork, or the child's blocking acquire would wait for the parent.
  held.reset();
  const pid_t holder = ::fork();
  if (holder == 0) {
    // May have to wait a moment while the parent polls: a lock the parent gets that way ends with
    // the temporary that holds it.
    auto mine = FileLock::acquire(path);
    ::pause();
    _exit(0);
  }
  // Wait until the child holds it, then kill it: the lock must come free.
  EXPECT_TRUE(test::eventually([&] { return !FileLock::tryAcquire(path); }))
      << "the child never took the lock";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(FileLock::tryAcquire(path));
  // Without close-on-exec, a program started from this process would inherit the descriptor and
  // could keep the lock alive after its owner is gone.
  EXPECT_EQ(::fcntl(FileLock::acquire(path).fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(AppendLine, LinesFromManyWritersStayWhole) {
  TempDir dir;
  const auto log = dir / "extensions.log";
  const int writers = 4, lines = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Each writer repeats a letter of its own, so a line mixed from two writers shows a foreign
      // letter, and a torn one has the wrong length.
      for (int i = 0; i < lines; ++i) appendLine(log, std::string(300, static_cast<char>('a' + w)));
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  const auto text = readFile(log).value();
  size_t count = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    const auto line = text.substr(start, nl - start);
    ASSERT_EQ(line.size(), 300u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, static_cast<size_t>(writers * lines));
}

TEST(Folders, ComeFromXdgVariables) {
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  ::setenv("XDG_DOWNLOAD_DIR", "/x/dl", 1);
  ::setenv("HOME", "/home/p", 1);
  // The relative XDG_STATE_HOME is passed over in favour of the default below HOME, as the XDG
  // rules ask.
  const auto f = Folders::fromEnvironment();
  EXPECT_EQ(f.dataHome, "/x/data");
  EXPECT_EQ(f.stateHome, "/home/p/.local/state");
  EXPECT_EQ(f.downloads, "/x/dl");
  EXPECT_EQ(f.applicationSupport("Trov"), "/x/data/Trov");
  ::unsetenv("TROV_GROUP_CONTAINER");
  EXPECT_EQ(f.groupContainer("group.example.trov"), "/x/data/group.example.trov");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_DOWNLOAD_DIR");
}

TEST(MoveWithoutReplacing, NeverReplacesWhatIsThere) {
  TempDir dir;
  const auto from = dir.write("a", "new");
  const auto to = dir.write("b", "old");
  try {
    moveWithoutReplacing(from, to);
    FAIL() << "moved over an existing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  EXPECT_EQ(readFile(to), "old");
  EXPECT_EQ(readFile(from), "new");
  fs::create_directory(dir / "empty");
  // An empty folder counts as taken too.
  EXPECT_THROW(moveWithoutReplacing(from, dir / "empty"), FileError);
  moveWithoutReplacing(from, dir / "c");
  EXPECT_EQ(readFile(dir / "c"), "new");
  EXPECT_FALSE(fs::exists(from));
}

// An archive can unpack folders of mode 0555 and 0000, which their own
// user cannot empty as they are; a link in the tree is taken away, never
// followed.
TEST(RemoveTree, TakesAwayFoldersItsOwnerMayNotWriteOrEnter) {
  // Root may enter and empty any folder, so the test needs a user whom modes 0000 and 0555 really
  // hold back.
  const auto person = test::unprivilegedPerson();
  if (!person) GTEST_SKIP() << "runs as root and there is no user nobody to act as";
  TempDir dir;
  const auto outside = dir.write("outside/kept", "kept");
  dir.write("tree/locked/inside", "x");
  dir.write("tree/locked/shut/deeper/file", "y");
  // Resolved from tree/locked, so it leads to the outside folder next to tree.
  fs::create_symlink("../../outside", dir / "tree/locked/link");
  ::chmod((dir / "outside").c_str(), 0555);
  ::chmod((dir / "tree/locked/shut").c_str(), 0);
  ::chmod((dir / "tree/locked").c_str(), 0555);
  test::handOver(*person, dir.path());

  // The tree is one that a plain removal leaves behind.
  EXPECT_FALSE(test::asPerson(*person, [&] {
    std::error_code ec;
    fs::remove_all(dir / "tree", ec);
    return !ec;
  }));
  EXPECT_TRUE(test::asPerson(*person, [&] { return removeTree(dir / "tree"); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(readFile(outside), "kept");
  // Loosening modes on the way down must not reach through the link.
  EXPECT_EQ(modeOf(dir / "outside"), 0555u);
  EXPECT_TRUE(removeTree(dir / "never-was"));
}
