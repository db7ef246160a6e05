/*
 * Turns moments into text and calendar fields, and wall times back into moments, through ICU. Text
 * is made in one of three ways: a formatter built for one call, one kept in a DateFormatter under
 * its own lock, or one from a cache shared by the whole process under a single lock. They all meet
 * in formatWith, and the zone is resolved in zoneFor, for calendars as well. Where ICU reports a
 * failure through its status, the code throws std::runtime_error.
 */
#include "Platform/DateFormat.hpp"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace trov {

namespace {

const icu::Locale& australianEnglish() {
  static const icu::Locale locale("en", "AU");
  return locale;
}

// The caller owns the result and releases it to ICU objects that adopt their zone. For a name ICU
// does not know, createTimeZone gives a zone that behaves as GMT, not null.
std::unique_ptr<icu::TimeZone> zoneFor(const std::optional<std::string>& timeZone) {
  if (timeZone)
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*timeZone)));
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
}

// ICU counts in milliseconds, so anything finer is cut off here.
UDate toUDate(Date date) {
  return static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

std::unique_ptr<icu::Calendar> calendarFor(const std::optional<std::string>& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  auto cal = std::make_unique<icu::GregorianCalendar>(zoneFor(timeZone).release(),
                                                      australianEnglish(), status);
  if (U_FAILURE(status)) throw std::runtime_error("no calendar");
  return cal;
}

std::unique_ptr<icu::DateFormat> makeFormat(std::string_view pattern,
                                            const std::optional<std::string>& timeZone,
                                            const icu::Locale& locale = australianEnglish()) {
  UErrorCode status = U_ZERO_ERROR;
  // The pattern goes over with its length, as a string_view need not end in a zero byte.
  auto format = std::make_unique<icu::SimpleDateFormat>(
      icu::UnicodeString::fromUTF8(
          icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
      locale, status);
  if (U_FAILURE(status)) throw std::runtime_error("bad date pattern");
  format->adoptTimeZone(zoneFor(timeZone).release());
  return format;
}

std::string formatWith(const icu::DateFormat& format, Date date) {
  icu::UnicodeString out;
  format.format(toUDate(date), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// The short style's time, by the locale's own pattern.
constexpr std::string_view shortTimeStyle = "\x01short time";

// Formatters in the person's locale, made once for each pattern, locale and
// zone; each use holds the lock, as ICU's formatters are not thread-safe.
std::string formatCached(Date date, std::string_view pattern, const std::string& locale,
                         const std::optional<std::string>& timeZone) {
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, std::string>,
                  std::unique_ptr<icu::DateFormat>>
      made;
  std::lock_guard lock(mutex);
  // The "\x01" stands for no given zone, which keeps that case apart from an empty zone name. The
  // lock covers the lookup, the making and the use of the formatter.
  auto& slot = made[{std::string(pattern), locale, timeZone.value_or("\x01")}];
  // If making one throws, the slot stays empty in the map and the next call with the same key
  // tries again.
  if (!slot) {
    const icu::Locale where(locale.c_str());
    if (pattern == shortTimeStyle) {
      slot.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, where));
      if (!slot) throw std::runtime_error("no time format");
      slot->adoptTimeZone(zoneFor(timeZone).release());
    } else {
      slot = makeFormat(pattern, timeZone, where);
    }
  }
  return formatWith(*slot, date);
}

// Cuts off the encoding and the modifier: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE", and
// "C.UTF-8" becomes "C". An unset variable gives an empty name.
std::string localeFrom(const char* value) {
  std::string name = value ? value : "";
  name = name.substr(0, name.find_first_of(".@"));
  return name;
}

}  // namespace

std::string personsLocale(LocaleUse use) {
  for (const char* variable :
       {"LC_ALL", use == LocaleUse::time ? "LC_TIME" : "LC_NUMERIC", "LANG"}) {
    const std::string name = localeFrom(std::getenv(variable));
    if (name.empty()) continue;
    // This ends the search instead of trying the next variable: LC_ALL=C with LANG=de_DE gives
    // en_AU.
    if (name == "C" || name == "POSIX") break;
    return name;
  }
  return "en_AU";
}

std::string formatDateIn(Date date, std::string_view pattern, const std::string& locale,
                         const std::optional<std::string>& timeZone) {
  return formatCached(date, pattern, locale, timeZone);
}

std::string formatShortTimeIn(Date date, const std::string& locale,
                              const std::optional<std::string>& timeZone) {
  return formatCached(date, shortTimeStyle, locale, timeZone);
}

std::string formatDate(Date date, std::string_view pattern,
                       const std::optional<std::string>& timeZone) {
  return formatWith(*makeFormat(pattern, timeZone), date);
}

struct DateFormatter::Impl {
  std::unique_ptr<icu::DateFormat> format;
};

DateFormatter::DateFormatter(std::string_view pattern, const std::optional<std::string>& timeZone)
    : impl_(std::make_unique<Impl>(Impl{makeFormat(pattern, timeZone)})) {}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
DateFormatter::~DateFormatter() = default;

std::string DateFormatter::format(Date date) const {
  std::lock_guard lock(mutex_);
  return formatWith(*impl_->format, date);
}

LocalTime localTime(Date date, const std::optional<std::string>& timeZone) {
  auto cal = calendarFor(timeZone);
  // One status serves all the calls below: ICU functions do nothing once it holds a failure, so a
  // single test at the end is enough.
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toUDate(date), status);
  auto get = [&](UCalendarDateFields f) { return cal->get(f, status); };
  LocalTime t{get(UCAL_YEAR),   get(UCAL_MONTH) + 1, get(UCAL_DATE),       get(UCAL_HOUR_OF_DAY),
              get(UCAL_MINUTE), get(UCAL_SECOND),    get(UCAL_DAY_OF_WEEK)};
  if (U_FAILURE(status)) throw std::runtime_error("bad calendar time");
  return t;
}

Date dateFromLocal(int year, int month, int day, int hour, int minute, int second,
                   const std::optional<std::string>& timeZone) {
  auto cal = calendarFor(timeZone);
  cal->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  // A new calendar holds the current time; without clearing, its milliseconds would end up in the
  // result.
  cal->clear();
  // ICU counts months from 0, so March goes in as 2. The calendar is lenient, so fields out of
  // range roll over: 32 January becomes 1 February.
  cal->set(year, month - 1, day, hour, minute, second);
  UErrorCode status = U_ZERO_ERROR;
  const UDate ms = cal->getTime(status);
  if (U_FAILURE(status)) throw std::runtime_error("bad local time");
  return Date{std::chrono::duration_cast<Date::duration>(
      std::chrono::milliseconds(static_cast<long long>(ms)))};
}

}  // namespace trov
