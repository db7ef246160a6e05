/*
 * Checks how a program's argument list becomes a StartupOptions value. A table feeds argument
 * lists to scan with a fixed working folder and compares whole results, so a field a row leaves
 * out must keep its default. The comma-separated folder list stays unsplit in that result;
 * splitFolders cuts it separately.
 */
#include <gtest/gtest.h>

#include "TrovApp/App/StartupOptions.hpp"

using namespace trov;

TEST(StartupOptions, ScansTheArgumentsAsGiven) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    StartupOptions expected;
  };
  // A word after --add can count twice: "--add --finder" adds a file of that name and also turns
  // finder on. By contrast, "--" right after --to is its value and scanning goes on to the next
  // "--".
  const Case cases[] = {
      {"nothing", {"Trov"}, {}},
      {"the first --server wins", {"Trov", "--server", "a", "--server", "b"}, {.server = "a"}},
      {"a last --server is ignored", {"Trov", "--to", "X", "--server"}, {.to = "X"}},
      {"a value is taken verbatim", {"Trov", "--to", " --odd "}, {.to = " --odd "}},
      {"--finder with folders",
       {"Trov", "--finder-folders", "a,,b", "--finder"},
       {.finder = true, .finderFolders = "a,,b"}},
      {"every --add with a value, made absolute",
       {"Trov", "--add", "x", "--add", "/y", "--add", "../z/./B.txt", "--add"},
       {.adds = {"/tmp/files/x", "/y", "/tmp/z/B.txt"}}},
      {"options must match exactly", {"Trov", "--Server", "a", "--add=x", "-finder"}, {}},
      {"a value may be an option too",
       {"Trov", "--add", "--finder"},
       {.finder = true, .adds = {"/tmp/files/--finder"}}},
      {"options end at -- and at --service",
       {"Trov", "--to", "--", "--add", "a", "--", "--finder"},
       {.to = "--", .adds = {"/tmp/files/a"}}},
      {"the file manager's files are no options",
       {"Trov", "--server", "s", "--service", "add", "--add", "b", "--finder"},
       {.server = "s"}},
      {"the updater's option", {"Trov", "--update-now"}, {.updateNow = true}},
  };
  // Relative --add values resolve against the second argument.
  for (const auto& c : cases)
    EXPECT_EQ(StartupOptions::scan(c.args, "/tmp/files"), c.expected) << c.name;
}

TEST(StartupOptions, SplitsFinderFoldersWithoutTrimming) {
  EXPECT_EQ(StartupOptions::splitFolders("a,,b"), (std::vector<std::string>{"a", "b"}));
  // Spaces stay; the empty piece after the last comma goes.
  EXPECT_EQ(StartupOptions::splitFolders(" a , b,"), (std::vector<std::string>{" a ", " b"}));
  EXPECT_TRUE(StartupOptions::splitFolders(",,").empty());
  EXPECT_TRUE(StartupOptions::splitFolders("").empty());
}
