#include "ReadyFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "Platform/Uuid.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

// How long the thread rests after it could not make a file.
constexpr auto kAgainAfter = std::chrono::seconds(1);

}  // namespace

ReadyFiles::ReadyFiles(fs::path folder, fs::path into, std::size_t keep)
    : folder_(std::move(folder)), into_(std::move(into)), keep_(keep) {}

void ReadyFiles::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ReadyFiles::~ReadyFiles() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::error_code error;
  fs::remove_all(folder_, error);
}

std::optional<fs::path> ReadyFiles::take() {
  fs::path file;
  {
    std::lock_guard lock(mutex_);
    if (ready_.empty()) return std::nullopt;
    file = std::move(ready_.front());
    ready_.pop_front();
  }
  changed_.notify_all();
  fs::path handed = into_ / file.filename();
  if (::rename(file.c_str(), handed.c_str()) != 0) return std::nullopt;
  // Its times are the create's, not the moment it was made ahead: a start
  // takes a file's time as when its bytes were written.
  ::utimensat(AT_FDCWD, handed.c_str(), nullptr, 0);
  return handed;
}

void ReadyFiles::run(std::stop_token stop) {
  // What a killed host made and nobody took.
  std::error_code error;
  fs::remove_all(folder_, error);
  for (;;) {
    std::unique_lock lock(mutex_);
    // Made again once half are taken: in runs, not one at each take.
    changed_.wait(lock, stop, [&] { return ready_.size() <= keep_ / 2; });
    if (stop.stop_requested()) return;
    lock.unlock();
    if (fill(stop)) continue;
    // The folder gone or the disk full: creates make their own meanwhile.
    lock.lock();
    changed_.wait_for(lock, stop, kAgainAfter, [] { return false; });
  }
}

bool ReadyFiles::fill(std::stop_token stop) {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready_.size() >= keep_) return true;
    }
    if (stop.stop_requested()) return true;
    fs::path file = folder_ / Uuid::random().uuidString();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(file));
  }
}

}  // namespace trov
