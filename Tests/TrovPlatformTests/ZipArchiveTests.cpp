#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "Platform/Files.hpp"
#include "Platform/ZipArchive.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Entry = ZipArchive::Entry;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A zip of stored entries written byte by byte, for the entry types no zip
// writer makes: each entry is a name, a Unix mode with its type bits, and
// empty contents.
std::string handMadeZip(const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  std::string local, central;
  for (const auto& [name, mode] : entries) {
    const auto offset = static_cast<std::uint32_t>(local.size());
    u32(local, 0x04034b50);
    u16(local, 20);
    for (int i = 0; i < 4; ++i) u16(local, 0);  // flags, method, time, date
    for (int i = 0; i < 3; ++i) u32(local, 0);  // crc and sizes of empty contents
    u16(local, static_cast<std::uint32_t>(name.size()));
    u16(local, 0);
    local += name;
    u32(central, 0x02014b50);
    u16(central, (3 << 8) | 20);  // made on Unix, so the mode counts
    u16(central, 20);
    for (int i = 0; i < 4; ++i) u16(central, 0);
    for (int i = 0; i < 3; ++i) u32(central, 0);
    u16(central, static_cast<std::uint32_t>(name.size()));
    for (int i = 0; i < 4; ++i) u16(central, 0);  // extra, comment, disk, internal
    u32(central, mode << 16);
    u32(central, offset);
    central += name;
  }
  std::string end;
  u32(end, 0x06054b50);
  u16(end, 0);
  u16(end, 0);
  u16(end, static_cast<std::uint32_t>(entries.size()));
  u16(end, static_cast<std::uint32_t>(entries.size()));
  u32(end, static_cast<std::uint32_t>(central.size()));
  u32(end, static_cast<std::uint32_t>(local.size()));
  u16(end, 0);
  return local + central + end;
}

std::string refusalOf(const fs::path& zip, const fs::path& into, ZipArchive::Limits limits = {}) {
  try {
    ZipArchive::unpack(zip, into, limits);
  } catch (const ZipArchive::ArchiveError& e) {
    return e.what();
  }
  return {};
}

TEST(ZipArchiveTests, ABundleComesBackWithItsModesAndLinks) {
  test::TempDir temp;
  temp.write("App.app/Contents/MacOS/App", "#!/bin/sh\n");
  temp.write("App.app/Contents/Resources/a.txt", "a");
  temp.write("App.app/Contents/Resources/setuid", "s");
  fs::permissions(temp / "App.app/Contents/MacOS/App", fs::perms(0755));
  fs::permissions(temp / "App.app/Contents/Resources/setuid", fs::perms(04755));
  fs::create_symlink("../Resources", temp / "App.app/Contents/MacOS/res");
  ZipArchive::pack(temp / "App.app", temp / "app.zip");

  createFolder(temp / "out");
  ZipArchive::unpack(temp / "app.zip", temp / "out");
  const fs::path app = temp / "out/App.app";
  EXPECT_EQ(readFile(app / "Contents/Resources/a.txt"), "a");
  EXPECT_EQ(modeOf(app / "Contents/MacOS/App"), 0755u);
  EXPECT_EQ(modeOf(app / "Contents/Resources/setuid"), 0755u);  // no set-id bits
  EXPECT_EQ(fs::read_symlink(app / "Contents/MacOS/res"), "../Resources");
}

TEST(ZipArchiveTests, EntriesThatAreNoFileFolderOrSafeLinkAreRefused) {
  struct Case {
    const char* what;
    std::string zip;
    std::string why;
    ZipArchive::Limits limits{};
  };
  test::TempDir temp;
  auto written = [&](const std::vector<Entry>& entries) {
    const fs::path zip = temp / "w.zip";
    ZipArchive::write(zip, entries);
    return *readFile(zip);
  };
  std::string padded = "App.app/Contents/";
  std::string climb;
  for (int i = 0; i < 40; ++i) {
    padded += "./";
    climb += "../";
  }
  const std::vector<Case> cases = {
      {"a device", handMadeZip({{"App.app/null", 020644}}),
       "\"App.app/null\" is not a file, folder or link"},
      {"a link to an absolute path",
       written({{.name = "App.app/etc", .type = Entry::Type::link, .target = "/etc"}}),
       "\"App.app/etc\" points outside its folder"},
      {"a link padded with ./ so that it seems deep",
       written({{.name = padded + "Info.plist", .type = Entry::Type::link, .target = climb + "X"}}),
       "\"" + padded + "Info.plist\" is not a plain name"},
      {"a name with an empty part", written({{.name = "App.app//a", .data = "1"}}),
       "\"App.app//a\" is not a plain name"},
      {"a name that would start a line of its own",
       written({{.name = "App.app/x\n9 Mar 2025, 10:00:00  Updates: Trov is now 9.9",
                 .type = Entry::Type::link,
                 .target = "/etc"}}),
       "\"App.app/x\\n9 Mar 2025, 10:00:00  Updates: Trov is now 9.9\" points outside its "
       "folder"},
      {"a link at the top",
       written({{.name = "App.app", .type = Entry::Type::link, .target = "x"}}),
       "\"App.app\" is a link at the top of the archive"},
      {"a second entry over the first",
       written({{.name = "App.app/a", .data = "1"}, {.name = "App.app/a", .data = "2"}}), ""},
      {"too many entries",
       written(
           {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}, {.name = "c", .data = "3"}}),
       "the archive holds too many entries", ZipArchive::Limits{.mostEntries = 2}},
      {"too many bytes", written({{.name = "a", .data = std::string(100, 'x')}}),
       "the archive unpacks to too much", ZipArchive::Limits{.mostBytes = 99}},
  };
  for (const auto& c : cases) {
    test::TempDir out;
    const fs::path zip = out / "in.zip";
    writeFileAtomically(zip, c.zip);
    createFolder(out / "into");
    const std::string why = refusalOf(zip, out / "into", c.limits);
    if (c.why.empty()) {
      EXPECT_FALSE(why.empty()) << c.what;
      EXPECT_EQ(readFile(out / "into/App.app/a"), "1") << c.what;
    } else {
      EXPECT_EQ(why, c.why) << c.what;
    }
  }
  EXPECT_EQ(refusalOf(temp / "missing.zip", temp.path()).rfind("cannot open the archive", 0), 0u);

  // libarchive reads a FIFO entry of a zip as an empty file: never a FIFO on disk.
  writeFileAtomically(temp / "fifo.zip",
                      handMadeZip({{"App.app/", 040755}, {"App.app/pipe", 010644}}));
  createFolder(temp / "fifo");
  ZipArchive::unpack(temp / "fifo.zip", temp / "fifo");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp / "fifo/App.app/pipe")));
}

// Killing the program that unpacks (Trov, killed at log-out or by a person)
// ends the unpacking too: it would otherwise run on to its limit and leave
// its output. The archive here is a FIFO nobody writes to, so the unpacking
// waits until it is ended.
TEST(ZipArchiveTests, AnUnpackingEndsWithTheProgramThatAskedForIt) {
  test::TempDir temp;
  const fs::path fifo = temp / "slow.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  createFolder(temp / "into");
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    try {
      ZipArchive::unpack(fifo, temp / "into");
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto status = test::killAndWatchItsChild(asker, std::chrono::seconds(10));
  ASSERT_TRUE(status) << "the unpacking outlived the program that asked for it";
  // Killed with its parent, or, when the parent died before the child asked
  // to be, ended by the child itself on finding itself orphaned.
  EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) ||
              (WIFEXITED(*status) && WEXITSTATUS(*status) != 0))
      << "status " << *status;
}

}  // namespace
}  // namespace trov
