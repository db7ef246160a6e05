#include "TrovCore/Transfer/TransferLog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Platform/DateFormat.hpp"
#include "Platform/Text.hpp"
#include "TrovCore/Model/AppIdentity.hpp"

namespace trov {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> nextSerial{1};

// The stamp a thread made last, for its records within the same second.
struct KeptStamp {
  std::uint64_t log = 0;
  std::int64_t second = INT64_MIN;
  std::string text;
};
thread_local KeptStamp keptStamp;

const off_t pageSize = static_cast<off_t>(::sysconf(_SC_PAGESIZE));

bool crossesPage(off_t end, std::size_t size) {
  return end / pageSize != (end + static_cast<off_t>(size) - 1) / pageSize;
}

}  // namespace

TransferLog::TransferLog(fs::path path, std::int64_t maxBytes, const Clock& clock,
                         std::optional<std::string> timeZone)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      clock_(clock),
      stamp_(logStampPattern, timeZone),
      serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

fs::path TransferLog::defaultPath(const Folders& folders) {
  AppIdentity::carryOverFolder(folders.stateHome);
  return folders.logs(AppIdentity::folderName()) / "transfer.log";
}

fs::path TransferLog::previousPath(const fs::path& path) {
  return fs::path(path).replace_extension("previous.log");
}

TransferLog::~TransferLog() {
  closeFile();
}

void TransferLog::closeFile() {
  end_ = -1;
  fd_.reset();  // a failed close loses nothing: every record went out in its own write
}

const std::string& TransferLog::stampOf(Date date) {
  // Whole seconds, rounded down also before 1970, as the stamp shows them.
  const auto second = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
  KeptStamp& kept = keptStamp;
  if (kept.log != serial_ || kept.second != second) {
    {
      std::lock_guard lock(stampMutex_);  // an ICU formatter is not to be shared unguarded
      kept.text = stamp_.format(date);
    }
    kept.log = serial_;
    kept.second = second;
  }
  return kept.text;
}

void TransferLog::toStandardError(const std::string& record) const {
  // A record the file did not take (a full disk, a folder that cannot be
  // made) is not lost: the desktop session's journal keeps standard error.
  std::string out = path_.filename().string() + ": " + record;
  for (std::string_view rest = out; !rest.empty();) {
    const ssize_t sent = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string TransferLog::recordOf(Date date, std::string_view text) {
  std::string line;
  const std::string& stamp = stampOf(date);
  line.reserve(stamp.size() + text.size() + 4);  // and room for a line feed put in front
  line += stamp;
  line += "  ";
  line += text;
  line += '\n';
  return line;
}

bool TransferLog::writeQuickly(const std::string& line, std::int64_t second) {
  if (echoing_.load(std::memory_order_relaxed)) return false;
  const std::size_t size = line.size();
  std::uint64_t was = account_.load(std::memory_order_acquire);
  for (;;) {
    if (!(was & quickOpen) || (was & inFlightMask) == inFlightMask) return false;
    const auto end = static_cast<off_t>(was & endMask);
    if (end > maxBytes_ || size > endMask - (was & endMask) || crossesPage(end, size) ||
        second != checkedSecond_.load(std::memory_order_relaxed))
      return false;
    if (account_.compare_exchange_weak(was, was + oneInFlight + size, std::memory_order_acquire,
                                       std::memory_order_acquire))
      break;
  }
  const ssize_t written = ::write(fd_.get(), line.data(), size);
  std::uint64_t now = 0;
  if (written == static_cast<ssize_t>(size)) {
    now = account_.fetch_sub(oneInFlight, std::memory_order_release) - oneInFlight;
  } else {
    // Where the file ends is no longer known. A record of ours landing after
    // this cut would run on from it, were it not that a cut by a full disk
    // falls at a page's end, and the next record's first byte then needs a
    // new page the disk has not got either: that record fails whole.
    const std::uint64_t mark = lost | (written < 0 ? failed : 0);
    now = account_.load(std::memory_order_relaxed);
    while (!account_.compare_exchange_weak(now, ((now | mark) & ~quickOpen) - oneInFlight,
                                           std::memory_order_release, std::memory_order_relaxed)) {
    }
    now = ((now | mark) & ~quickOpen) - oneInFlight;
    toStandardError(line);
  }
  // The last record in flight wakes a writer waiting to go alone.
  if (!(now & quickOpen) && !(now & inFlightMask)) account_.notify_all();
  return true;
}

void TransferLog::stopQuickWriters() {
  const std::uint64_t was = account_.fetch_and(~quickOpen, std::memory_order_acquire);
  std::uint64_t now = was & ~quickOpen;
  while (now & inFlightMask) {
    account_.wait(now, std::memory_order_acquire);
    now = account_.load(std::memory_order_acquire);
  }
  if (now & failed) {
    closeFile();
  } else if (now & lost) {
    end_ = -1;
  } else if (was & quickOpen) {
    end_ = static_cast<off_t>(now & endMask);
  }
  account_.store(0, std::memory_order_relaxed);
}

bool TransferLog::pathStillOurs(std::int64_t second) {
  // What is at the path is looked at once a second, and at once when our own
  // account of the file says it may be due for rotation or is not known: a
  // stat a record cost more than the write, and the four file workers queued
  // behind it. Another writer's rotation (or a removal) is noticed within
  // the second; the records before that land in the moved file.
  if (fd_ && end_ >= 0 && end_ <= maxBytes_ &&
      second == checkedSecond_.load(std::memory_order_relaxed))
    return true;
  checkedSecond_.store(second, std::memory_order_relaxed);
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (fd_ && (!exists || st.st_dev != openDevice_ || st.st_ino != openInode_)) closeFile();
  if (exists && st.st_size > maxBytes_) {
    // A failed move leaves the oversized log; rotation is tried again next
    // time.
    std::error_code ec;
    const fs::path previous = previousPath(path_);
    fs::remove(previous, ec);
    fs::rename(path_, previous, ec);
    closeFile();
  }
  if (!fd_) {
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    struct stat opened {};
    if (fd_ && ::fstat(fd_.get(), &opened) == 0) {
      openDevice_ = opened.st_dev;
      openInode_ = opened.st_ino;
    }
    return false;
  }
  // Somebody else wrote since our last record: the file's end is looked at.
  return exists && st.st_size == end_;
}

void TransferLog::write(std::string_view text) {
  const Date at = clock_.now();
  std::string line = recordOf(at, text);
  const auto second = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  if (writeQuickly(line, second)) return;
  std::lock_guard lock(mutex_);
  stopQuickWriters();
  // The file stays open between records. It is opened again when what is
  // at its path is no longer what we hold (rotated or removed, also by
  // another writer of the same log) and after a rotation of our own.
  const bool quick = pathStillOurs(second);
  // One O_APPEND write. A record cut short before (a full disk) lacks its
  // line feed; this one then starts on a line of its own instead of running
  // on from the cut. While the file ends where our last whole record ended,
  // the last byte is that record's line feed: the record goes out without a
  // look at it. Else the last byte is looked at first, under the file lock.
  // A record that crosses a page is seen by another writer's look half
  // written (its size grown, its line feed not yet there), and that writer
  // would start an empty line: such a record, as far as we can tell where
  // the file ends, takes the file lock too. A record the file does not take
  // goes to standard error.
  bool kept = false;
  if (fd_ && quick) {
    const auto size = static_cast<off_t>(line.size());
    const bool acrossPages = crossesPage(end_, line.size());
    if (acrossPages) ::flock(fd_.get(), LOCK_EX);
    const ssize_t written = ::write(fd_.get(), line.data(), line.size());
    if (acrossPages) ::flock(fd_.get(), LOCK_UN);
    kept = written == size;
    end_ = kept ? end_ + written : -1;
    if (written < 0) closeFile();
  } else if (fd_) {
    ::flock(fd_.get(), LOCK_EX);  // without it the record still goes out, unordered
    struct stat now {};
    char last = '\n';
    const bool sized = ::fstat(fd_.get(), &now) == 0;
    if (sized && now.st_size > 0 && ::pread(fd_.get(), &last, 1, now.st_size - 1) == 1 &&
        last != '\n') {
      line.insert(line.begin(), '\n');
    }
    const ssize_t written = ::write(fd_.get(), line.data(), line.size());
    ::flock(fd_.get(), LOCK_UN);
    kept = written == static_cast<ssize_t>(line.size());
    end_ = sized && kept ? now.st_size + written : -1;
    if (written < 0) closeFile();
    if (last != '\n') line.erase(line.begin());
  }
  if (!kept) toStandardError(line);
  if (echo_) echo_(line);
  // The records that follow may go the quick way.
  if (fd_ && end_ >= 0 && static_cast<std::uint64_t>(end_) <= endMask)
    account_.store(quickOpen | static_cast<std::uint64_t>(end_), std::memory_order_release);
}

std::string TransferLog::tail(std::int64_t lines) {
  std::lock_guard lock(mutex_);
  const auto text = readFile(path_);
  if (!text || !isValidUtf8(*text) || lines <= 0) return {};
  // Walk back over `lines` pieces: each line feed met starts one more.
  std::size_t start = text->size();
  for (std::int64_t n = 0; n < lines; ++n) {
    const auto feed = start == 0 ? std::string::npos : text->rfind('\n', start - 1);
    if (feed == std::string::npos) return *text;
    start = feed;
  }
  return text->substr(start + 1);
}

void TransferLog::setEcho(Echo echo) {
  std::lock_guard lock(mutex_);
  echo_ = std::move(echo);
  echoing_.store(static_cast<bool>(echo_), std::memory_order_relaxed);
}

TransferLog::Echo TransferLog::echo() const {
  std::lock_guard lock(mutex_);
  return echo_;
}

}  // namespace trov
