#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "NoteFlusher.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

TEST(NoteFlusher, AWaitEndsOnceTheNotesHandedOverAreFlushedAndOnlyRealFailuresAreLogged) {
  test::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> logged;
  NoteFlusher flusher([&](const std::string& line) {
    std::lock_guard lock(mutex);
    logged.push_back(line);
  });
  flusher.waitFor(0);  // nothing handed over: at once

  const auto a = dir.write("unsent/a.json", "{}"), b = dir.write("unsent/b.json", "{}");
  flusher.add(a);
  const auto turn = flusher.add(b);
  // Sent, or its note taken back, before the flush came to it: nothing to flush.
  const auto gone = flusher.add(dir / "unsent" / "sent.json");
  flusher.waitFor(std::max(turn, gone));
  // A note that cannot be flushed (here: below a file, not a folder) is logged.
  const auto bad = flusher.add(a / "note.json");
  flusher.waitFor(bad);
  flusher.waitFor(turn);  // an earlier turn: at once

  std::lock_guard lock(mutex);
  ASSERT_EQ(logged.size(), 2u);  // the note, then its "folder"
  EXPECT_NE(logged[0].find("could not flush the note " + (a / "note.json").string()),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("could not flush the folder " + a.string()), std::string::npos)
      << logged[1];
}

}  // namespace
}  // namespace trov
