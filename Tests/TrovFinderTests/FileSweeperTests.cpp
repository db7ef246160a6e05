/*
 * Fills a temporary folder with files, hands their paths to a sweeper and looks on disk for any
 * left, once after an explicit wait and once after destroying the sweeper.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "FileSweeper.hpp"
#include "Support/TempDir.hpp"

namespace fs = std::filesystem;

using namespace trov;

namespace {

std::vector<fs::path> make(const fs::path& folder, int count, const std::string& prefix) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(folder / (prefix + std::to_string(i)));
    std::ofstream(files.back()) << "bytes";
  }
  return files;
}

bool anyLeft(const std::vector<fs::path>& files) {
  for (const auto& file : files)
    if (fs::exists(file)) return true;
  return false;
}

}  // namespace

// What is handed over is removed: by the time waitSwept() returns, and
// before the sweeper ends, however many are still waiting then.
TEST(FileSweeper, RemovesWhatIsHandedOverBeforeAWaitReturnsAndBeforeItEnds) {
  test::TempDir dir;
  std::optional<FileSweeper> sweeper(std::in_place);
  const auto first = make(dir.path(), 200, "a");
  for (const auto& file : first) sweeper->add(file);
  // A path with no file behind it must not keep the wait from returning.
  sweeper->add(dir / "never-there");
  sweeper->waitSwept();
  EXPECT_FALSE(anyLeft(first));

  const auto second = make(dir.path(), 500, "b");
  for (const auto& file : second) sweeper->add(file);
  // No wait comes first, so the destructor itself must see the 500 removals done; the optional
  // lets it run before the check.
  sweeper.reset();
  EXPECT_FALSE(anyLeft(second));
}
