/*
 * Passes files from callers to one thread, which swaps out the whole waiting batch and removes it
 * with the mutex free. The counters added_ and swept_ only grow, so waitSwept() waits for the
 * total it saw on entry.
 */
#include "FileSweeper.hpp"

#include <utility>

namespace fs = std::filesystem;

namespace trov {

FileSweeper::FileSweeper() : thread_([this](std::stop_token stop) { run(stop); }) {}

FileSweeper::~FileSweeper() {
  thread_.request_stop();
  thread_.join();
}

void FileSweeper::add(fs::path file) {
  {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(file));
    ++added_;
  }
  changed_.notify_all();
}

void FileSweeper::waitSwept() {
  std::unique_lock lock(mutex_);
  const std::uint64_t upTo = added_;
  changed_.wait(lock, [&] { return swept_ >= upTo; });
}

void FileSweeper::run(std::stop_token stop) {
  for (;;) {
    std::vector<fs::path> files;
    {
      std::unique_lock lock(mutex_);
      // Once stopped, what is left is still removed.
      changed_.wait(lock, stop, [&] { return !files_.empty(); });
      if (files_.empty()) return;
      files.swap(files_);
    }
    for (const auto& file : files) {
      std::error_code error;
      fs::remove(file, error);
    }
    {
      std::lock_guard lock(mutex_);
      // Failed removals count too; otherwise waitSwept() could wait forever.
      swept_ += files.size();
    }
    changed_.notify_all();
  }
}

}  // namespace trov
