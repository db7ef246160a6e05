#include "TrovCore/Transfer/TransferLog.hpp"

#include <sys/stat.h>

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
  try {
    appendLine(url_, line);  // adds the line feed, in the same single write
  } catch (const FileError&) {
    // The log must never disturb its caller; the line is lost.
  }
  line += '\n';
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
