// The TrovFinder program as the application and the file manager use it:
// one host per person, actions over its control socket, and a restart
// after it was killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include "MountRig.hpp"
#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "TrovProvider/FinderControl.hpp"
#include "TrovProvider/RegistryDomainManager.hpp"

namespace trov {
namespace {

using test::quoted;
using test::run;

class FinderProgramTest : public ::testing::Test {
 protected:
  pid_t start() { return test::FinderSession::start(TROV_FINDER_PROGRAM); }
  bool mounted() { return session.mounted(); }

  test::TrovRig rig;
  test::FinderSession session{rig};
  const RegisteredDomain& domain = session.domain;
  const std::filesystem::path& root = session.root;
  pid_t& host = session.host;
};

TEST_F(FinderProgramTest, MountsCopiesLinksAndComesBackAfterBeingKilled) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
  host = start();
  ASSERT_TRUE(test::eventually([&] { return mounted(); })) << "the host never mounted " << root;

  // A second host for the same person leaves at once, quietly.
  const pid_t second = start();
  int status = -1;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto local = rig.dir.write("local/cut.txt", "cut");
  ASSERT_EQ(run("cp " + quoted(local) + " " + quoted(root / "Jobs/")).status, 0);
  ASSERT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/cut.txt") == "cut"; }));
  // The bytes are in the trov a moment before the host hears its answer and
  // drops its note; only then does it know the file's item to link.
  std::error_code error;
  ASSERT_TRUE(
      test::eventually([&] { return std::filesystem::is_empty(domain.unsentFolder, error); }));

  const auto linked =
      run(std::string(TROV_FINDER_PROGRAM) + " --action copylink " + quoted(root / "Jobs/cut.txt"));
  EXPECT_EQ(linked.status, 0) << linked.output;
  const auto copied = session.copied();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].rfind(rig.service.baseURL(), 0), 0u) << copied[0];
  const auto outside = run(std::string(TROV_FINDER_PROGRAM) + " --action copylink " +
                           quoted(rig.dir.path() / "local/cut.txt"));
  EXPECT_NE(outside.status, 0);

  // An upload under way (the service never answers it) is still unsent
  // when the host is killed...
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"no_answer","times":1})");
  const auto began = [&] {
    const auto all = rig.service.requests();
    return std::count_if(all.begin(), all.end(),
                         [](const auto& r) { return r.path == "/api/upload/begin"; });
  };
  const auto before = began();
  const auto late = rig.dir.write("local/late.txt", "late");
  ASSERT_EQ(run("cp " + quoted(late) + " " + quoted(root / "Jobs/")).status, 0);
  ASSERT_TRUE(test::eventually([&] { return began() > before; }));
  EXPECT_EQ(DomainRegistry::unsent(domain.unsentFolder).size(), 1u);
  session.stopHost(SIGKILL);

  // ...and the next host clears the dead mount and sends it.
  host = start();
  ASSERT_TRUE(test::eventually([&] { return mounted(); }));
  EXPECT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/late.txt") == "late"; }));
  EXPECT_TRUE(
      test::eventually([&] { return DomainRegistry::unsent(domain.unsentFolder).empty(); }));

  // Removing the domain over the control socket unmounts it before answering.
  const auto removed = FinderControl().ask({{"op", "remove"}, {"domain", "trov-test"}});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->value("ok", false)) << removed->dump();
  EXPECT_FALSE(mounted());
}

// A host killed while a file is half written sends nothing of it: only a
// file its last writer closed is ever sent, and the next host drops the
// rest.
TEST_F(FinderProgramTest, AHalfWrittenFileIsNeverSentAfterTheHostIsKilled) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
  host = start();
  ASSERT_TRUE(test::eventually([&] { return mounted(); })) << "the host never mounted " << root;
  const auto copy = root / "Jobs/copy.bin";
  const int fd = ::open(copy.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const std::string half(1 << 20, 'h');
  ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  const auto staged = [&] {
    std::error_code error;
    return std::distance(std::filesystem::directory_iterator(domain.unsentFolder, error),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EQ(staged(), 1);  // the bytes, without a note
  EXPECT_TRUE(DomainRegistry::unsent(domain.unsentFolder).empty());
  session.stopHost(SIGKILL);
  ::close(fd);  // on a dead mount

  host = start();
  ASSERT_TRUE(test::eventually([&] { return mounted(); }));
  EXPECT_TRUE(test::eventually([&] { return staged() == 0; }));
  EXPECT_EQ(rig.service.fileBytes("Jobs/copy.bin"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// The host's standard error is TrovFinder.log, which people read: every
// line is a sentence behind the transfer log's stamp, in this system's
// words.
TEST_F(FinderProgramTest, ItsLogReadsAsTheTransferLogDoes) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
  const auto log = rig.dir.path() / "TrovFinder.log";
  host = spawnDetached(TROV_FINDER_PROGRAM, {}, log);
  ASSERT_TRUE(test::eventually([&] { return mounted(); })) << readFile(log).value_or("");
  ASSERT_EQ(run("ls " + quoted(root / "Jobs")).status, 0);
  session.stopHost();

  const std::string text = readFile(log).value_or("");
  EXPECT_NE(text.find("Example Films: mounted at " + root.string()), std::string::npos) << text;
  EXPECT_NE(text.find("  listing the top of the trov"), std::string::npos) << text;
  EXPECT_EQ(text.find("example.trov"), std::string::npos) << text;
  EXPECT_EQ(text.find("NSFileProvider"), std::string::npos) << text;
  static const std::regex stamped(R"(^\d{1,2} \w+ \d{4}, \d\d:\d\d:\d\d  \S.*)");
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_GT(count, 2);
}

// A file whose close() has returned reaches the trov even when the host is
// killed at once, before it has heard that the file's last descriptor is
// gone: written through one descriptor, through two, and through a
// duplicate whose first close is not the last.
TEST_F(FinderProgramTest, AClosedFileLandsWhenTheHostIsKilledRightAfterItsClose) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
  const auto openNew = [](const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  };
  const auto wrote = [](int fd, std::string_view bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
  const struct {
    const char* name;
    std::function<bool(const std::filesystem::path&)> write;  // true when every close returned 0
    std::string bytes;
  } cases[] = {
      {"one.txt",
       [&](const auto& file) {
         const int fd = openNew(file);
         return fd >= 0 && wrote(fd, "one descriptor") && ::close(fd) == 0;
       },
       "one descriptor"},
      {"two.txt",
       [&](const auto& file) {
         const int first = openNew(file);
         const int second = ::open(file.c_str(), O_WRONLY);
         const bool ok = first >= 0 && second >= 0 && wrote(first, "first ") &&
                         ::pwrite(second, "second", 6, 6) == 6;
         return ok && ::close(first) == 0 && ::close(second) == 0;
       },
       "first second"},
      {"dup.txt",
       [&](const auto& file) {
         const int fd = openNew(file);
         const int copy = ::dup(fd);
         const bool ok = fd >= 0 && copy >= 0 && wrote(fd, "before ") && ::close(fd) == 0;
         return ok && wrote(copy, "after") && ::close(copy) == 0;
       },
       "before after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = start();
    ASSERT_TRUE(test::eventually([&] { return mounted(); })) << "the host never mounted " << root;
    ASSERT_TRUE(c.write(root / "Jobs" / c.name)) << std::strerror(errno);
    session.stopHost(SIGKILL);
    host = start();
    ASSERT_TRUE(test::eventually([&] { return mounted(); }));
    EXPECT_TRUE(test::eventually([&] {
      return rig.service.fileBytes(std::string("Jobs/") + c.name) == c.bytes;
    })) << rig.service.fileBytes(std::string("Jobs/") + c.name).value_or("(nothing)");
    EXPECT_EQ(run("cat " + quoted(root / "Jobs" / c.name)).output, c.bytes);
    session.stopHost();
  }
}

// What the application asks of its domain manager, carried out by a host
// the manager starts itself.
TEST_F(FinderProgramTest, TheDomainManagerMountsHoldsDisconnectsAndRemovesThroughTheHost) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
  DomainRegistry::standard().remove("trov-test");
  int started = 0;
  RegistryDomainManager manager({.registry = DomainRegistry::standard(), .startHost = [&] {
                                   ++started;
                                   host = start();
                                 }});
  manager.add({.identifier = "trov-test", .displayName = "Example Films"});
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(test::eventually([&] { return mounted(); })) << "the host never mounted " << root;
  EXPECT_EQ(manager.userVisibleFolder("trov-test"), root);
  ASSERT_EQ(manager.domains().size(), 1u);
  EXPECT_TRUE(manager.domains()[0].userEnabled);

  // A file read through the mount is held here until it is evicted.
  const auto a = rig.dir.write("local/a.txt", "held");
  const auto b = rig.dir.write("local/b.txt", "fetched");
  ASSERT_EQ(run("cp " + quoted(a) + " " + quoted(b) + " " + quoted(root / "Jobs/")).status, 0);
  ASSERT_TRUE(test::eventually([&] {
    return rig.service.fileBytes("Jobs/a.txt") == "held" &&
           rig.service.fileBytes("Jobs/b.txt") == "fetched";
  }));
  // Until the host has heard that its uploads ended, a read gets the copy
  // that was written, and holds nothing.
  ASSERT_TRUE(
      test::eventually([&] { return DomainRegistry::unsent(domain.unsentFolder).empty(); }));
  EXPECT_TRUE(manager.materialised("trov-test", DomainManager::firstPage, 10).items.empty());
  EXPECT_EQ(run("cat " + quoted(root / "Jobs/a.txt")).output, "held");
  // The read has fetched it once its contents arrived.
  ASSERT_TRUE(test::eventually([&] {
    return manager.materialised("trov-test", DomainManager::firstPage, 10).items.size() == 1;
  })) << manager.materialised("trov-test", DomainManager::firstPage, 10).items.size();
  const auto held = manager.materialised("trov-test", DomainManager::firstPage, 10);
  EXPECT_EQ(held.items[0].filename, "a.txt");
  EXPECT_EQ(held.items[0].documentSize, 4);

  // Disconnected: what is held still reads, the rest and every write fail, nothing is lost.
  manager.disconnect("trov-test", "the trov could not be reached");
  EXPECT_TRUE(manager.domains()[0].isDisconnected);
  EXPECT_EQ(run("cat " + quoted(root / "Jobs/a.txt")).output, "held");
  EXPECT_NE(run("cat " + quoted(root / "Jobs/b.txt")).status, 0);
  EXPECT_NE(run("cp " + quoted(a) + " " + quoted(root / "Jobs/c.txt")).status, 0);
  manager.reconnect("trov-test");
  EXPECT_EQ(run("cat " + quoted(root / "Jobs/b.txt")).output, "fetched");
  // Held once its download has ended, which may come just after the read.
  ASSERT_TRUE(test::eventually([&] {
    return manager.materialised("trov-test", DomainManager::firstPage, 10).items.size() == 2;
  }));

  // Pages of one; an evicted file is fetched again on the next read.
  const auto first = manager.materialised("trov-test", DomainManager::firstPage, 1);
  ASSERT_EQ(first.items.size(), 1u);
  ASSERT_TRUE(first.next);
  const auto second = manager.materialised("trov-test", *first.next, 1);
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_FALSE(second.next);
  EXPECT_EQ(first.items[0].filename + " " + second.items[0].filename, "a.txt b.txt");
  // The host hears of the last read's close only after close() has returned,
  // and refuses to evict what is open meanwhile.
  ASSERT_TRUE(test::eventually([&] {
    try {
      manager.evict("trov-test", first.items[0].identifier);
      return true;
    } catch (const ProviderError&) {
      return false;
    }
  }));
  EXPECT_EQ(manager.materialised("trov-test", DomainManager::firstPage, 10).items.size(), 1u);
  EXPECT_EQ(run("cat " + quoted(root / "Jobs/a.txt")).output, "held");

  manager.setUserEnabled("trov-test", false);
  EXPECT_FALSE(mounted());
  manager.setUserEnabled("trov-test", true);
  EXPECT_TRUE(mounted());
  manager.signalWorkingSet("trov-test");

  // Removal answers once the domain is unmounted.
  EXPECT_EQ(manager.remove("trov-test"), std::nullopt);
  EXPECT_FALSE(mounted());
  EXPECT_TRUE(manager.domains().empty());
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace trov
