/*
 * Runs a ChunkWriter over slices of a temporary file and checks what comes out of the other end of
 * a BoundStreamPair. The writer copies the slice into the pair while a Reader, in most tests on a
 * second thread, pulls bytes until the body ends. The collected body is then checked along with
 * movedBytes(), failure() and fileFailure(). Writers use the system clock by default; the pacing
 * test passes simulated time as both clock and sleeper.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/BoundStreamPair.hpp"
#include "Platform/HttpSession.hpp"
#include "Support/Eventually.hpp"
#include "Support/SimulatedTime.hpp"
#include "Support/TempDir.hpp"
#include "Support/ThreadsAtRest.hpp"
#include "TransferRig.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"
#include "TrovCore/Service/ChunkWriter.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::pattern;

constexpr std::int64_t kBlock = ChunkWriter::blockSize;

// The reading side of an upload, pulling until the body ends.
struct Reader {
  explicit Reader(std::shared_ptr<BoundStreamPair> p) : pair(std::move(p)) {}
  std::shared_ptr<BoundStreamPair> pair;
  std::string body;
  // Plain bool, set on the reading thread; look at it only after that thread is joined.
  bool ended = false;

  // Polls instead of being woken: the callback given to start() does nothing, so a pull that
  // answers wait is tried again after 1 ms. The loop has no time limit and leaves only on end, so
  // a writer that left its body open would hang the test.
  void readAll() {
    pair->start([] {});
    std::vector<std::byte> buf(100'000);
    for (;;) {
      const auto p = pair->pull(buf);
      if (p.kind == BodySource::Pull::Kind::end) break;
      if (p.kind == BodySource::Pull::Kind::wait) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      body.append(reinterpret_cast<const char*>(buf.data()), p.count);
    }
    ended = true;
    pair->finish();
  }
};

struct Fixture {
  // Members initialise in this order: dir and bytes must come before file, which uses both. The
  // file is three whole blocks plus 1'000 bytes.
  test::TempDir dir;
  std::string bytes = pattern(3 * kBlock + 1'000);
  std::filesystem::path file = dir.write("clip.mov", bytes);
  std::shared_ptr<BoundStreamPair> pair = std::make_shared<BoundStreamPair>(1'048'576);
  std::mutex mutex;
  std::vector<std::int64_t> reports;

  // Binds the writer to whatever pair holds at this moment, so a test that wants another buffer
  // size must replace pair first. The report callback captures this, so the Fixture must outlive
  // the writer.
  std::unique_ptr<ChunkWriter> make(std::filesystem::path path, std::int64_t offset,
                                    std::int64_t length, TokenBucket* limiter = nullptr,
                                    const Clock& clock = SystemClock::shared(),
                                    Sleeper& sleeper = SystemClock::shared()) {
    return std::make_unique<ChunkWriter>(
        std::move(path), offset, length, pair, limiter,
        [this](std::int64_t n) {
          std::lock_guard lock(mutex);
          reports.push_back(n);
        },
        clock, sleeper);
  }
};

TEST(ChunkWriter, StreamsTheSliceInPiecesAndReportsEachOne) {
  Fixture f;
  // Two whole pieces and one of 300 bytes. Reports are running totals, not piece sizes, so the
  // last one equals length.
  const std::int64_t offset = 500, length = 2 * kBlock + 300;
  auto writer = f.make(f.file, offset, length);
  Reader reader{f.pair};
  std::jthread reading([&] { reader.readAll(); });
  writer->run();
  reading.join();
  EXPECT_EQ(reader.body, f.bytes.substr(offset, length));
  EXPECT_EQ(writer->failure(), std::nullopt);
  EXPECT_EQ(writer->movedBytes(), length);
  EXPECT_EQ(f.reports, (std::vector<std::int64_t>{kBlock, 2 * kBlock, length}));
}

TEST(ChunkWriter, RecordsWhatWentWrongAndAlwaysEndsTheBody) {
  struct Case {
    const char* what;
    std::string file;
    std::int64_t offset, length;
    std::string failure;
    std::int64_t moved;
  };
  const std::int64_t size = 3 * kBlock + 1'000;
  // In the "shorter" case the slice starts at kBlock and asks for 3 * kBlock, but 2 * kBlock +
  // 1'000 bytes follow, and these still count as moved. An empty failure text means no failure, as
  // for the zero-length chunk.
  const std::vector<Case> cases = {
      {"gone", "missing.mov", 0, 10, "Could not open missing.mov.", 0},
      {"shorter", "clip.mov", kBlock, 3 * kBlock,
       "clip.mov is shorter than it was. Was it changed?", 2 * kBlock + 1'000},
      {"offset past the end", "clip.mov", size + 10, 5,
       "clip.mov is shorter than it was. Was it changed?", 0},
      {"empty chunk", "clip.mov", 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto writer = f.make(f.dir / c.file, c.offset, c.length);
    Reader reader{f.pair};
    std::jthread reading([&] { reader.readAll(); });
    writer->run();
    reading.join();
    EXPECT_TRUE(reader.ended);
    EXPECT_EQ(writer->failure().value_or(""), c.failure);
    EXPECT_EQ(writer->fileFailure(), writer->failure());
    EXPECT_EQ(writer->movedBytes(), c.moved);
  }
}

TEST(ChunkWriter, ABodyStreamThatWasGivenUpRefusesTheBytes) {
  Fixture f;
  f.pair->start([] {});
  f.pair->finish();  // the request ended before the body was sent
  auto writer = f.make(f.file, 0, 1'000);
  writer->run();
  EXPECT_EQ(writer->failure(), "The connection closed while sending.");
  EXPECT_EQ(writer->fileFailure(), std::nullopt);  // the request's own outcome says more
  EXPECT_EQ(writer->movedBytes(), 0);
}

TEST(ChunkWriter, AStopWhileTheBufferIsFullEndsTheCopyWithoutCountingThePiece) {
  Fixture f;
  f.pair = std::make_shared<BoundStreamPair>(kBlock + 10);  // room for one piece and a bit
  auto writer = f.make(f.file, 0, 3 * kBlock);
  std::atomic<bool> done{false};
  std::jthread running([&] {
    writer->run();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return writer->movedBytes() == kBlock; }));
  // The second piece waits for space: the writer's thread sleeps unfinished.
  ASSERT_TRUE(eventually(test::otherThreadsAreBlocked));
  EXPECT_FALSE(done);
  writer->stop();
  running.join();
  // Ten bytes of the second piece did reach the buffer, but a piece counts once it is written
  // whole, so the body read below is 10 bytes longer than movedBytes().
  EXPECT_EQ(writer->movedBytes(), kBlock);
  EXPECT_EQ(writer->failure(), std::nullopt);
  // The body ends after what was buffered: shorter than the chunk.
  Reader reader{f.pair};
  reader.readAll();
  EXPECT_EQ(reader.body.size(), static_cast<std::size_t>(kBlock + 10));
}

// The whole delay the bucket gives is waited out, in slices of at most 2 s,
// before each piece is written.
TEST(ChunkWriter, PacesEveryPieceThroughTheWholeDelay) {
  Fixture f;
  test::SimulatedTime time;
  TokenBucket bucket(kBlock / 8);  // one piece every 8 s once the credit is used
  auto writer = f.make(f.file, 0, 2 * kBlock, &bucket, time, time);
  Reader reader{f.pair};
  std::jthread reading([&] { reader.readAll(); });
  std::jthread running([&] { writer->run(); });
  // The first piece goes on the quarter second of credit and books the
  // next one 7.75 s ahead.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(time.step(1));
  // The four steps cover 2 + 2 + 2 + 1.75 = 7.75 s of simulated time, so the writer has no sleep
  // left and the join can return.
  running.join();
  reading.join();
  EXPECT_EQ(reader.body, f.bytes.substr(0, 2 * kBlock));
  const std::vector<Duration> sleeps = time.sleeps();
  Duration total{};
  for (Duration d : sleeps) {
    EXPECT_LE(d, toDuration(2s));
    total += d;
  }
  EXPECT_NEAR(Seconds(total).count(), 7.75, 1e-6);
  EXPECT_EQ(sleeps.size(), 4u);  // 2 s, 2 s, 2 s, 1.75 s
}

}  // namespace
}  // namespace trov
