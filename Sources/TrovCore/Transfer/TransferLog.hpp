#pragma once

#include <atomic>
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
// share theirs) never write over each other's lines, and the threads writing
// one log do not wait for each other (see account_). Nothing is buffered:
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
  // lock is held: it must not call back into this log. While it is set,
  // every record takes the lock.
  void setEcho(Echo echo);
  Echo echo() const;

 private:
  const std::filesystem::path path_;
  const std::int64_t maxBytes_;
  const Clock& clock_;
  const DateFormatter stamp_;  // made once: an ICU formatter costs more than the write
  // Tells this log's stamps apart in each thread's kept stamp (an address
  // may be taken again by a later log).
  const std::uint64_t serial_;
  std::mutex stampMutex_;  // held only while stamp_ formats: once a second a thread
  void closeFile();
  void toStandardError(const std::string& record) const;
  // The time stamp, two blanks, the text and a line feed.
  std::string recordOf(Date date, std::string_view text);
  // The stamp of `date`'s second, kept per thread for the records that
  // follow within the same second.
  const std::string& stampOf(Date date);
  // A record that may go out without a look at the file and without a lock
  // (see account_): true when it went, kept or not.
  bool writeQuickly(const std::string& line, std::int64_t second);
  // With mutex_ held: closes the quick way and waits for the records on it.
  void stopQuickWriters();
  // With mutex_ held: rotates and opens the file as due; true when the file
  // may be taken to end where our last whole record ended.
  bool pathStillOurs(std::int64_t second);

  // The writers' way without a lock. A record goes out in one O_APPEND write,
  // which the kernel keeps whole against other writes; what the log knows of
  // its file rests on where our records end, and that sum holds whatever the
  // order in which writers in flight at once land:
  //   bits 0-39  where the file ends once the records in flight have landed
  //   bits 40-55 records in flight on the quick way
  //   quickOpen  the file is open, ours, and ends with our last whole record
  //   lost       a quick record was not taken whole: where the file ends is
  //              not known (and when the write failed, the file is reopened)
  // A record takes the quick way only while quickOpen is set, and only when
  // it crosses no page and the path was looked at within its second. Every
  // other record (and the look once a second) takes mutex_, closes the quick
  // way, waits for the records in flight and then writes alone, so that its
  // look at the file's end sees no record of ours half written.
  std::atomic<std::uint64_t> account_{0};
  static constexpr std::uint64_t endMask = (std::uint64_t{1} << 40) - 1;
  static constexpr std::uint64_t oneInFlight = std::uint64_t{1} << 40;
  static constexpr std::uint64_t inFlightMask = ((std::uint64_t{1} << 16) - 1) << 40;
  static constexpr std::uint64_t quickOpen = std::uint64_t{1} << 62;
  static constexpr std::uint64_t lost = std::uint64_t{1} << 61;
  static constexpr std::uint64_t failed = std::uint64_t{1} << 60;
  // The second (of the clock's reading) in which the path was last looked at.
  std::atomic<std::int64_t> checkedSecond_{INT64_MIN};
  std::atomic<bool> echoing_{false};

  // The rest is the slow way's, under mutex_ (fd_ is read by quick writers
  // only while quickOpen is set, and changed only after they have landed).
  mutable std::mutex mutex_;  // guards the open file, what we know of it and echo_
  Echo echo_;
  UniqueFd fd_;
  dev_t openDevice_ = 0;
  ino_t openInode_ = 0;
  // Where our last whole record ended, while nothing we saw wrote after it;
  // -1 when unknown.
  off_t end_ = -1;
};

}  // namespace trov
