#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace trov {

// Dates as the person reads them: ICU patterns ("d MMM yyyy, HH:mm",
// "HH:mm", "d MMM yyyy", …) in the en_AU locale, whatever the machine's
// locale. The time zone is the machine's unless one is given (an Olson name
// such as "Australia/Sydney"), which tests do to pin the output.
std::string formatDate(Date date, std::string_view pattern,
                       const std::optional<std::string>& timeZone = std::nullopt);

// The locale a window's text follows, as an ICU locale name ("de_DE"): the
// machine's, from LC_ALL, then the category's own variable (LC_TIME for
// dates and times, LC_NUMERIC for numbers), then LANG; en_AU when none names
// one or it is "C" or "POSIX". Read afresh at each call.
enum class LocaleUse { time, numbers };
std::string personsLocale(LocaleUse use);

// A date in a pattern, or the time alone in the locale's short style, in the
// given locale (ICU name) rather than en_AU; the time zone as formatDate's.
std::string formatDateIn(Date date, std::string_view pattern, const std::string& locale,
                         const std::optional<std::string>& timeZone = std::nullopt);
std::string formatShortTimeIn(Date date, const std::string& locale,
                              const std::optional<std::string>& timeZone = std::nullopt);

// The stamp of a log's line: the date format people see everywhere, with
// the seconds added ("3 Mar 2025, 09:30:07").
inline constexpr std::string_view logStampPattern = "d MMM yyyy, HH:mm:ss";

// One pattern made into a formatter once and kept, for texts made often. Safe
// to use from several threads at once (ICU's formatters are not, so each use
// takes the formatter's own lock for the length of one format).
class DateFormatter {
 public:
  explicit DateFormatter(std::string_view pattern,
                         const std::optional<std::string>& timeZone = std::nullopt);
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  std::string format(Date date) const;

 private:
  struct Impl;
  mutable std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

// Calendar fields of a moment in a time zone (the machine's unless given).
struct LocalTime {
  int year, month, day;  // month 1–12
  int hour, minute, second;
  int weekday;  // 1 = Sunday … 7 = Saturday
};
LocalTime localTime(Date date, const std::optional<std::string>& timeZone = std::nullopt);

// The moment a local wall time names in a time zone. A time skipped by a
// daylight-saving change moves forward; a repeated one takes the first.
Date dateFromLocal(int year, int month, int day, int hour, int minute, int second,
                   const std::optional<std::string>& timeZone = std::nullopt);

}  // namespace trov
