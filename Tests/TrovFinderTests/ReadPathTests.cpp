// Reading the trov's files through a real mount, against the local trov
// service: bytes are read as their download brings them, and a download
// cut short fails its readers and keeps nothing.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "MountedDomain.hpp"
#include "Support/Eventually.hpp"

namespace trov {
namespace {

class ReadPath : public test::MountedDomain {
 protected:
  // A file of the trov that nothing here holds yet: written, sent, and the
  // host started again.
  void inTheTrovOnly(const std::string& name, const std::string& bytes) {
    put(root / "Jobs" / name, bytes);
    settle();
    restart();
  }
  std::size_t downloadsAsked() const {
    const auto all = rig.service.requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
      return r.method == "GET" && r.path.rfind("/api/file/", 0) == 0;
    }));
  }
  // `size` bytes from `offset`, or the errno of the read that failed.
  static std::string readAt(int fd, std::size_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n =
          ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) return "errno " + std::to_string(errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  static std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return bytes;
  }
};

constexpr std::size_t kMiB = 1 << 20;

// The service sends the first MiB and then holds the rest back until told:
// what came is read before the download can end; what has not waits, while
// listings are answered and a second reader shares the one download.
TEST_F(ReadPath, BytesAreReadAsTheirDownloadBringsThem) {
  const std::string bytes = patterned(4 * kMiB);
  inTheTrovOnly("large.bin", bytes);
  ASSERT_EQ(::mkdir((root / "Jobs/Other").c_str(), 0755), 0);
  settle();
  const auto askedBefore = downloadsAsked();
  rig.service.addFault(
      R"({"method":"GET","path":"/api/file/*","action":"stall_answer","after_bytes":1048576})");

  const int fd = ::open((root / "Jobs/large.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(readAt(fd, 0, kMiB / 2), bytes.substr(0, kMiB / 2));
  EXPECT_TRUE(mount->materialised().empty()) << "the download had ended";

  auto waiting = std::async(std::launch::async, [&] { return readAt(fd, 3 * kMiB, kMiB / 2); });
  const int second = ::open((root / "Jobs/large.bin").c_str(), O_RDONLY);
  ASSERT_GE(second, 0) << std::strerror(errno);
  EXPECT_EQ(listed(root / "Jobs/Other"), std::set<std::string>{});
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "bytes the service holds back were read";

  rig.service.clearFaults();
  EXPECT_EQ(waiting.get(), bytes.substr(3 * kMiB, kMiB / 2));
  EXPECT_EQ(readAt(second, 0, bytes.size() + 1), bytes);
  ::close(second);
  ::close(fd);
  EXPECT_EQ(downloadsAsked() - askedBefore, 1u) << "each reader downloaded on its own";
  EXPECT_TRUE(test::eventually([&] { return mount->materialised().size() == 1; }));

  // Held now: read again without asking the service.
  EXPECT_EQ(bytesOf(root / "Jobs/large.bin"), bytes);
  EXPECT_EQ(downloadsAsked() - askedBefore, 1u);
}

// Files read over and over while they are sent: a file's bytes move from
// the host's own copy to the trov as its send lands, and every open and
// read in between finds them (the gap was narrow: a busy machine showed it).
TEST_F(ReadPath, AFileReadWhileItsSendLandsIsAlwaysThere) {
  constexpr int kFiles = 150;
  const auto bytesFor = [](int i) {
    return "file " + std::to_string(i) + std::string(4000 + i, 'x');
  };
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::mutex firstLock;
  std::string first;
  std::atomic<int> written = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      for (int round = 0; !stop; ++round)
        for (int i = r; i < written; i += 2) {
          const auto file = root / "Jobs" / ("f" + std::to_string(i) + ".bin");
          const int fd = ::open(file.c_str(), O_RDONLY);
          const std::string got =
              fd < 0 ? "errno " + std::to_string(errno) : readAt(fd, 0, bytesFor(i).size() + 1);
          if (fd >= 0) ::close(fd);
          if (got != bytesFor(i) && failures++ == 0) {
            std::lock_guard lock(firstLock);
            first = file.filename().string() + ": " + got.substr(0, 40);
          }
        }
    });
  for (int i = 0; i < kFiles; ++i) {
    put(root / "Jobs" / ("f" + std::to_string(i) + ".bin"), bytesFor(i));
    ++written;
  }
  settle();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0) << "the first: " << first;
}

// A download cut short fails its reader with EIO past what came, leaves no
// contents held, and the next open downloads again.
TEST_F(ReadPath, ADownloadCutShortFailsItsReaderAndKeepsNothing) {
  const std::string bytes = patterned(2 * kMiB);
  inTheTrovOnly("cut.bin", bytes);
  rig.service.addFault(
      R"({"method":"GET","path":"/api/file/*","action":"drop_answer","after_bytes":262144})");

  // The open is answered once bytes come, or with the failure should the
  // cut come first.
  const int fd = ::open((root / "Jobs/cut.bin").c_str(), O_RDONLY);
  if (fd < 0) {
    EXPECT_EQ(errno, EIO);
  } else {
    EXPECT_EQ(readAt(fd, kMiB, kMiB), "errno " + std::to_string(EIO));
    ::close(fd);
  }
  EXPECT_TRUE(mount->materialised().empty());
  EXPECT_TRUE(listed(domain.materialisedFolder).empty());

  rig.service.clearFaults();
  EXPECT_EQ(bytesOf(root / "Jobs/cut.bin"), bytes);
}

}  // namespace
}  // namespace trov
