#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "NoteFlusher.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

TEST(NoteFlusher, NotesGoneBeforeTheirFlushAreNoFailureAndRealFailuresAreLogged) {
  test::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> logged;
  const auto a = dir.write("unsent/a.json", "{}"), b = dir.write("unsent/b.json", "{}");
  {
    NoteFlusher flusher([&](const std::string& line) {
      std::lock_guard lock(mutex);
      logged.push_back(line);
    });
    flusher.add(a);
    flusher.add(b);
    // Sent, or its note taken back, before the flush came to it.
    flusher.add(dir / "unsent" / "sent.json");
    EXPECT_TRUE(flusher.flushAhead(dir / "unsent" / "gone.json")({}));
    EXPECT_TRUE(flusher.flushAhead(b)({}));
    // A note that cannot be flushed (here: below a file, not a folder).
    flusher.add(a / "note.json");
  }  // what was handed over is flushed before the flusher goes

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
