#include "TrovCore/Transfer/TransferLog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "Platform/DateFormat.hpp"
#include "Platform/Text.hpp"
#include "TrovCore/Model/AppIdentity.hpp"

namespace trov {

namespace fs = std::filesystem;

TransferLog::TransferLog(fs::path url, std::int64_t maxBytes, const Clock& clock,
                         std::optional<std::string> timeZone)
    : url_(std::move(url)),
      maxBytes_(maxBytes),
      clock_(clock),
      // The date format the person sees everywhere, with the seconds added.
      stamp_("d MMM yyyy, HH:mm:ss", timeZone) {}

namespace {

// Appends one record in a single O_APPEND write. A record cut short before
// (a full disk) lacks its line feed; this one then starts on a line of its
// own instead of running on from the cut. The file lock keeps another
// writer's record from landing between the look at the last byte and the
// write. Failures are ignored: the log must never disturb its caller.
void appendRecord(const fs::path& path, std::string record) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);  // without it the record still goes out, unordered
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
      last != '\n')
    record.insert(record.begin(), '\n');
  [[maybe_unused]] const ssize_t written = ::write(fd, record.data(), record.size());
  ::close(fd);
}

}  // namespace

fs::path TransferLog::defaultURL(const Folders& folders) {
  AppIdentity::carryOverFolder(folders.stateHome);
  return folders.logs(AppIdentity::folderName()) / "transfer.log";
}

fs::path TransferLog::previousURL(const fs::path& url) {
  return fs::path(url).replace_extension("previous.log");
}

void TransferLog::write(std::string_view text) {
  std::string line = stamp_.format(clock_.now());
  line += "  ";
  line += text;
  line += '\n';

  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (url_.has_parent_path()) fs::create_directories(url_.parent_path(), ec);

  struct stat st {};
  if (::stat(url_.c_str(), &st) == 0 && st.st_size > maxBytes_) {
    // A failed move leaves the oversized log; rotation is tried again next
    // time.
    const fs::path previous = previousURL(url_);
    fs::remove(previous, ec);
    fs::rename(url_, previous, ec);
  }
  appendRecord(url_, line);
  if (echo_) echo_(line);
}

std::string TransferLog::tail(std::int64_t lines) {
  std::lock_guard lock(mutex_);
  const auto text = readFile(url_);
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
}

TransferLog::Echo TransferLog::echo() const {
  std::lock_guard lock(mutex_);
  return echo_;
}

}  // namespace trov
