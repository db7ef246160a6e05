#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "Platform/Progress.hpp"

namespace trov {

// The waitable handle of one download of a trov item into a local file. The
// transfer runs in the background and reports one outcome; whoever holds
// the handle reads `progress`, waits in value(), and cancels the download
// by stopping a wait (or with cancel()).
class TrovDownload {
 public:
  // `stop` stops the transfer underneath; it may be called from any thread
  // and more than once, also after the transfer has ended.
  TrovDownload(std::shared_ptr<Progress> progress, std::function<void()> stop);
  TrovDownload(const TrovDownload&) = delete;
  TrovDownload& operator=(const TrovDownload&) = delete;

  const std::shared_ptr<Progress>& progress() const { return progress_; }

  // The session task that carries the download; -1 until the creator sets
  // it, and -1 for a download an office node carries.
  std::int64_t taskID() const { return taskID_.load(); }
  void setTaskID(std::int64_t id) { taskID_.store(id); }

  // Reports how the download ended: a null pointer for success, else the
  // error. Only the first report counts.
  void finish(std::exception_ptr failure = nullptr);

  // Waits for the outcome; returns on success and throws the stored error
  // on failure (the same error on every later wait). A stop of `stop`
  // cancels the download for every holder and throws Cancelled.
  void value(std::stop_token stop = {});

  // Stops the transfer and ends the download with Cancelled, unless it has
  // already ended (the earlier outcome then stands).
  void cancel();

  // Whether an outcome is in, without waiting.
  bool hasEnded() const;

 private:
  const std::shared_ptr<Progress> progress_;
  const std::function<void()> stop_;
  std::atomic<std::int64_t> taskID_{-1};

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

// How a download's background work finds its handle: the work is set up
// before the handle exists (the handle's stop action needs the work), so it
// holds the box, and the creator puts the handle in right after making it,
// before the work can report.
class DownloadBox {
 public:
  std::shared_ptr<TrovDownload> handle() const {
    std::lock_guard lock(lock_);
    return held_;
  }
  void put(std::shared_ptr<TrovDownload> handle) {
    std::lock_guard lock(lock_);
    held_ = std::move(handle);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<TrovDownload> held_;
};

}  // namespace trov
