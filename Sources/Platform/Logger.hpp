#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Clock.hpp"

namespace trov {

class DateFormatter;

enum class LogLevel { info, error };

std::string_view rawValue(LogLevel level);

// One line of a program's log, its arguments already put in.
struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string subsystem;
  std::string category;
  std::string message;

  bool operator==(const LogRecord&) const = default;
};

// Where log lines go. Written from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Standard error, one line a record, in the form of the transfer log: the
// local time, two blanks and the message ("3 Mar 2025, 09:30:07  mounted at
// /home/sam/Trov/Example"). Where standard error is a log that people read
// (the mount host's), its lines read as the transfer log's do.
class StandardErrorLog final : public LogSink {
 public:
  // `timeZone` for tests; the machine's when absent.
  explicit StandardErrorLog(const std::optional<std::string>& timeZone = std::nullopt);
  ~StandardErrorLog() override;
  void write(const LogRecord& record) override;
  // The line written for `message` at `date`, line feed included.
  std::string line(Date date, std::string_view message) const;

 private:
  std::unique_ptr<const DateFormatter> stamp_;  // made once: an ICU formatter is costly
  std::mutex mutex_;
};

// Keeps every record, for tests.
class MemoryLog final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // The messages alone, in order.
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// One argument of a log line. A public one is written as it is; a private
// one only as a salted hash ("<mask.hash: '…'>"), the same for the same
// value within one process, so lines can be matched up without the value
// ever standing in the log.
class LogArgument {
 public:
  static LogArgument shown(std::string text) { return LogArgument(std::move(text), false); }
  static LogArgument hidden(std::string text) { return LogArgument(std::move(text), true); }

  // The text as it goes into the line.
  std::string rendered() const;

 private:
  LogArgument(std::string text, bool isPrivate) : text_(std::move(text)), private_(isPrivate) {}
  std::string text_;
  bool private_;
};

// Public and private arguments from text, numbers and flags ("true" or "false").
LogArgument publicArg(std::string_view text);
LogArgument privateArg(std::string_view text);
template <class Flag>
requires std::same_as<Flag, bool> LogArgument publicArg(Flag flag) {
  return LogArgument::shown(flag ? "true" : "false");
}
template <std::integral Number>
requires(!std::same_as<Number, bool>) LogArgument publicArg(Number number) {
  return LogArgument::shown(std::to_string(number));
}

// The program's log for one subsystem and category. Each "{}" of a format
// takes the next argument, in order; a format is always fixed text, never
// something read from outside.
class Logger {
 public:
  Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink);

  template <class... Args>
  requires(std::same_as<Args, LogArgument>&&...) void info(std::string_view format,
                                                           const Args&... args) const {
    write(LogLevel::info, format, {args...});
  }
  template <class... Args>
  requires(std::same_as<Args, LogArgument>&&...) void error(std::string_view format,
                                                            const Args&... args) const {
    write(LogLevel::error, format, {args...});
  }

  // The format with the arguments put in.
  static std::string compose(std::string_view format, std::initializer_list<LogArgument> args);

 private:
  void write(LogLevel level, std::string_view format,
             std::initializer_list<LogArgument> args) const;

  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

}  // namespace trov
