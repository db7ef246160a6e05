/*
 * Checks where the extensions' shared log lives and what a note adds to it. Notes go through a
 * writer held by the process, so the tests that set up its surroundings run in child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Files.hpp"
#include "Platform/MainBundle.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/ExtensionLog.hpp"

using namespace trov;

TEST(ExtensionLog, LivesInTheContainersLogsFolder) {
  EXPECT_EQ(ExtensionLog::path(std::nullopt), std::nullopt);
  EXPECT_EQ(ExtensionLog::path(std::filesystem::path("/c")), "/c/Logs/extensions.log");
  // No container means no path and no writer, so callers must expect null.
  EXPECT_EQ(ExtensionLog::writerFor(std::nullopt), nullptr);
  const auto writer = ExtensionLog::writerFor(std::filesystem::path("/c"));
  ASSERT_NE(writer, nullptr);
  // 5 x 1,024 x 1,024 bytes.
  EXPECT_EQ(writer->maxBytes(), 5'242'880);
}

TEST(ExtensionLog, NoteWritesOneLineThroughTheProcessWriter) {
  test::TempDir dir;
  const auto container = dir / "group";
  // Each child is a fresh process, so its writer is made from what it set.
  ASSERT_TRUE(test::inChildProcesses(1, [&](int) {
    ::setenv("TROV_GROUP_CONTAINER", container.c_str(), 1);
    MainBundle::setInfoString("TROVAppGroup", "group.example.trov");
    ExtensionLog::note("finder", "hello");
    return true;
  }));
  const auto text = readFile(container / "Logs/extensions.log");
  ASSERT_TRUE(text);
  // Compares just the end, as the line starts with text that varies.
  EXPECT_TRUE(text->ends_with("  [finder] hello\n")) << *text;

  ASSERT_TRUE(test::inChildProcesses(1, [&](int) {
    // The variable set in the first child does not reach this one, so there is no container and
    // the note is dropped without an error.
    MainBundle::setInfoString("TROVAppGroup", std::nullopt);
    ExtensionLog::note("finderui", "nowhere");
    return true;
  }));
  EXPECT_EQ(readFile(container / "Logs/extensions.log"), text);
}
