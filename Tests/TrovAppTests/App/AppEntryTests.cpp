#include <gtest/gtest.h>

#include <sstream>

#include "Support/TempDir.hpp"
#include "TrovApp/App/AppEntry.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

using namespace trov;

TEST(AppEntry, StandsAsideWithOneLineAndActivatesTheRunningCopy) {
  struct Case {
    InstanceFacts facts;
    std::optional<std::string> why;  // none: carries on
  };
  const Case cases[] = {
      {{.pid = 10, .euid = 0, .others = {}, .lockTaken = true},
       "Trov does not run as root; leaving this computer's own copy alone"},
      {{.pid = 10, .euid = 501, .others = {7, 9}, .lockTaken = true},
       "Trov is already running (process 7)"},
      {{.pid = 10, .euid = 501, .others = {}, .lockTaken = false},
       "another copy of Trov holds the lock"},
      {{.pid = 10, .euid = 501, .others = {}, .lockTaken = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why.value_or("carries on"));
    test::TempDir home;
    const Folders folders = Folders::under(home.path());
    int activated = 0;
    const auto status = standAsideIfAnotherCopyIsRunning(c.facts, folders, [&] { ++activated; });
    const auto log = readFile(TransferLog::defaultPath(folders));
    if (!c.why) {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(activated, 0);
      EXPECT_FALSE(log);
      continue;
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(activated, 1);
    ASSERT_TRUE(log);
    std::istringstream lines(*log);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].ends_with("Trov is standing aside: " + *c.why)) << all[0];
  }
}
