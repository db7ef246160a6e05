#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/DateFormat.hpp"
#include "Platform/Files.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov {

// The plain-English log: one time-stamped sentence a line,
//   "3 Mar 2025, 09:30:07  Landed and checked: Clients/Acme/a.jpg"
// rotated to "<name>.previous.log" once it has grown past maxBytes. Each
// record is one O_APPEND write, so processes sharing a file (the extensions
// share theirs) never write over each other's lines. Nothing is buffered:
// a sentence is in the file when write() returns. The file stays open
// between records; its path is looked at once a second (and whenever our
// own account says rotation may be due), and the file is opened afresh
// once something else rotated or removed it.
class TransferLog {
 public:
  using Echo = std::function<void(const std::string& record)>;

  // What every creator in the system passes: 5 MiB.
  static constexpr std::int64_t standardMaxBytes = 5'242'880;

  // Touches no file. Time stamps read `clock` and are shown in `timeZone`
  // (the machine's when absent), always in en_AU.
  TransferLog(std::filesystem::path path, std::int64_t maxBytes,
              const Clock& clock = SystemClock::shared(),
              std::optional<std::string> timeZone = std::nullopt);
  TransferLog(const TransferLog&) = delete;
  TransferLog& operator=(const TransferLog&) = delete;
  ~TransferLog();

  // <state>/<AppIdentity::folderName()>/Logs/transfer.log, after carrying a
  // legacy folder over. Creates nothing.
  static std::filesystem::path defaultPath(const Folders& folders = Folders::fromEnvironment());
  // transfer.log → transfer.previous.log, beside it.
  static std::filesystem::path previousPath(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::int64_t maxBytes() const { return maxBytes_; }

  // Appends one record. A record the file does not take goes to standard
  // error instead; nothing fails the caller. Callable from any thread.
  void write(std::string_view text);

  // The last `lines` pieces of the file cut at line feeds (a final line feed
  // leaves an empty last piece); empty when the file cannot be read as
  // UTF-8 or `lines` is not positive.
  std::string tail(std::int64_t lines);

  // Called with each complete record, line feed included, while the log's
  // lock is held: it must not call back into this log.
  void setEcho(Echo echo);
  Echo echo() const;

 private:
  const std::filesystem::path path_;
  const std::int64_t maxBytes_;
  const Clock& clock_;
  const DateFormatter stamp_;  // made once: an ICU formatter costs more than the write
  // The stamp changes once a second: the last one made is kept for the
  // records that follow within the same second (guarded by stampMutex_,
  // which is held only while the record is put together, outside mutex_).
  std::mutex stampMutex_;
  std::int64_t stampSecond_ = INT64_MIN;
  std::string stampText_;
  void closeFile();
  void toStandardError(const std::string& record) const;
  // The time stamp, two blanks, the text and a line feed.
  std::string recordOf(Date date, std::string_view text);
  // With stampMutex_ held.
  const std::string& stampOf(Date date);
  // With mutex_ held: rotates and opens the file as due; true when the file
  // may be taken to end where our last whole record ended.
  bool pathStillOurs(std::int64_t second);

  mutable std::mutex mutex_;  // guards the open file, what we know of it and echo_
  Echo echo_;
  UniqueFd fd_;
  dev_t openDevice_ = 0;
  ino_t openInode_ = 0;
  // The second (of the clock's reading) in which the path was last looked at.
  std::int64_t checkedSecond_ = INT64_MIN;
  // Where our last whole record ended, while nothing we saw wrote after it;
  // -1 when unknown.
  off_t end_ = -1;
};

}  // namespace trov
