#include "TrovCore/Transfer/HashAhead.hpp"

#include <pthread.h>

#include <algorithm>

#include "Platform/Cancelled.hpp"
#include "Platform/Problems.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

namespace trov {

HashAhead::~HashAhead() {
  {
    std::lock_guard lock(mutex_);
    current_.request_stop();
    resting_ = false;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void HashAhead::want(const std::vector<File>& files) {
  std::lock_guard lock(mutex_);
  auto listed = [&](const Uuid& id) {
    return std::any_of(files.begin(), files.end(), [&](const File& f) { return f.id == id; });
  };
  // Hashes whose files left the queue without running: forget them once
  // there are more than the runs can take soon.
  if (made_.size() > 4 * files.size() + 16)
    std::erase_if(made_, [&](const auto& entry) { return !listed(entry.first); });
  std::deque<Waiting> next;
  for (const File& f : files) {
    if (made_.count(f.id) || hashing_ == f.id) continue;
    const auto before =
        std::find_if(next_.begin(), next_.end(), [&](const Waiting& w) { return w.id == f.id; });
    if (before != next_.end()) {
      next.push_back(std::move(*before));
    } else {
      next.push_back({f.id, f.path});
    }
  }
  next_.swap(next);
  if (!next_.empty() && !thread_.joinable())
    thread_ = std::jthread([this](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "trov-hashahead");
      guardThread("The hasher ahead", [&] { run(stop); });
    });
  // A resting hasher is woken once half the list waits; until then the
  // first files of the list are those it hashed last time.
  if (resting_ && !next_.empty() && 2 * next_.size() >= files.size()) {
    resting_ = false;
    work_.notify_one();
  }
}

void HashAhead::drop() {
  std::lock_guard lock(mutex_);
  next_.clear();
  made_.clear();
  current_.request_stop();
}

std::optional<HashAhead::Hashed> HashAhead::take(const Uuid& id, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::erase_if(next_, [&](const Waiting& w) { return w.id == id; });
  if (!changed_.wait(lock, stop, [&] { return hashing_ != id; })) throw Cancelled();
  const auto found = made_.find(id);
  if (found == made_.end()) return std::nullopt;
  Hashed hashed = std::move(found->second);
  made_.erase(found);
  return hashed;
}

void HashAhead::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  if (resting_ && !next_.empty()) {
    resting_ = false;
    work_.notify_one();
  }
  changed_.wait(lock, [&] { return next_.empty() && !hashing_; });
}

void HashAhead::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (next_.empty()) {
      resting_ = true;
      if (!work_.wait(lock, stop, [&] { return !resting_; })) return;
      continue;
    }
    const Waiting file = std::move(next_.front());
    next_.pop_front();
    hashing_ = file.id;
    current_ = std::stop_source();
    const std::stop_token hashStop = current_.get_token();
    lock.unlock();

    std::optional<Hashed> result;
    try {
      const auto before = FileHasher::stampOf(file.path);
      if (before) {
        std::int64_t hashed = 0;
        std::string sha = FileHasher::sha256Of(file.path, [&](std::int64_t read) {
          hashed = read;
          return !hashStop.stop_requested() && !stop.stop_requested();
        });
        // A file that changed while it was read has no hash of its own.
        const auto after = FileHasher::stampOf(file.path);
        if (hashed == before->size && after && after->matches(*before))
          result = Hashed{std::move(sha), before->size, before->mtime};
      }
    } catch (...) {
      // Unreadable or stopped: the file's run hashes it and says what is wrong.
    }

    lock.lock();
    const bool stopped = hashStop.stop_requested();
    hashing_.reset();
    if (!stopped && result) made_[file.id] = std::move(*result);
    changed_.notify_all();
  }
}

}  // namespace trov
