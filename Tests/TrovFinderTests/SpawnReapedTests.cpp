// The host's children end without staying zombies.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "MountHost.hpp"
#include "Support/Eventually.hpp"

namespace trov {
namespace {

// The state letter of a process ('Z' for a zombie), or none once it is gone.
std::optional<char> processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

TEST(SpawnReaped, AChildThatEndsIsReapedWhileTheHostRuns) {
  const pid_t child = spawnReaped("/bin/true", {});
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::eventually([&] { return !processState(child); }))
      << "left as " << processState(child).value_or('?');
}

}  // namespace
}  // namespace trov
