/*
 * Turns numbers, durations and dates into the text shown to a person. Most functions pick a unit
 * or pattern and use fixed formatting, while localNumber(), shortTime() and localDate() ask for
 * the person's locale on each call. Formatters for named zones are shared through a cache guarded
 * by a mutex.
 */
#include "TrovCore/Model/Format.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/DateFormat.hpp"
#include "Platform/NumberFormat.hpp"

namespace trov::Format {

namespace {

constexpr const char* datePattern = "d MMM yyyy, HH:mm";
constexpr const char* timePattern = "HH:mm";

// Formatters for named zones, made once per pattern and zone.
const DateFormatter& formatterFor(const char* pattern, const std::string& timeZone) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<DateFormatter>> made;
  // Held through both lookup and creation. The returned reference stays good after the lock is
  // released, because entries are never erased and each formatter lives behind its own pointer.
  std::lock_guard lock(mutex);
  auto& slot = made[{pattern, timeZone}];
  if (!slot) slot = std::make_unique<DateFormatter>(pattern, timeZone);
  return *slot;
}

// Rounds to the nearest whole number, halves away from zero, held within
// what a 64-bit integer can hold.
std::int64_t roundedWhole(double v) {
  const double r = std::round(v);
  // Casting a double beyond the 64-bit range is undefined, so large values stop at the maximum.
  // There is no lower bound because timeLeft() passes only finite values of 0 or more.
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::string bytes(std::int64_t n) {
  const double d = static_cast<double>(n);
  // The integer itself picks the unit, and the double is used only for the division: 4,200,000,000
  // gives "4.2 GB". Negative sizes pass every threshold and come out in plain bytes.
  if (n >= 1'000'000'000'000) return formatFixed(d / 1e12, 1) + " TB";
  if (n >= 1'000'000'000) return formatFixed(d / 1e9, 1) + " GB";
  if (n >= 1'000'000) return formatFixed(d / 1e6, 0) + " MB";
  if (n >= 1'000) return formatFixed(d / 1e3, 0) + " KB";
  if (n == 1) return "1 byte";
  return std::to_string(n) + " bytes";
}

std::string rate(double v) {
  if (v <= 0) return "";
  if (v >= 1e9) return formatFixed(v / 1e9, 1) + " GB/s";
  if (v >= 1e6) return formatFixed(v / 1e6, 1) + " MB/s";
  if (v >= 1e3) return formatFixed(v / 1e3, 0) + " KB/s";
  return formatFixed(v, 0) + " B/s";
}

std::string timeLeft(double s) {
  if (!std::isfinite(s) || s < 0) return "";
  if (s < 5) return "a moment";
  if (s < 60) return std::to_string(roundedWhole(s)) + " s";
  // Seconds are rounded to minutes before hours are split off, so "60 min" never appears: 3,590 s
  // rounds to 60 minutes and reads "1 h".
  const std::int64_t m = roundedWhole(s / 60);
  if (m <= 59) return std::to_string(m) + " min";
  if (m <= 1439) {
    const std::int64_t h = m / 60, r = m % 60;
    return r == 0 ? std::to_string(h) + " h"
                  : std::to_string(h) + " h " + std::to_string(r) + " min";
  }
  // From 1,440 minutes on, leftover minutes are dropped, not rounded: 1,510 minutes gives "1 d 1
  // h".
  const std::int64_t d = m / 1440, r = (m / 60) % 24;
  return r == 0 ? std::to_string(d) + " d" : std::to_string(d) + " d " + std::to_string(r) + " h";
}

std::string percent(double f) {
  const double p = f * 100;
  std::int64_t n = 100;
  // Rounding down keeps "100%" for work that is really complete: 0.999 gives "99%". Fractions
  // below 0 give "0%", and those above 1 stay at "100%".
  if (p < 100) n = p < 0 ? 0 : static_cast<std::int64_t>(std::floor(p));
  return std::to_string(n) + "%";
}

std::string number(std::int64_t n) {
  return formatGrouped(n);
}

std::string count(std::int64_t n, std::string_view singular,
                  std::optional<std::string_view> plural) {
  std::string word = n == 1   ? std::string(singular)
                     : plural ? std::string(*plural)
                              : std::string(singular) + "s";
  return number(n) + " " + word;
}

std::string clock(std::int64_t minutes) {
  char buf[64];
  // Hours may pass 23: 545 minutes gives "09:05" and 1,500 gives "25:00".
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

std::string date(Date d) {
  static const DateFormatter formatter(datePattern);
  return formatter.format(d);
}

std::string time(Date d) {
  static const DateFormatter formatter(timePattern);
  return formatter.format(d);
}

std::string date(Date d, const std::string& timeZone) {
  return formatterFor(datePattern, timeZone).format(d);
}

std::string time(Date d, const std::string& timeZone) {
  return formatterFor(timePattern, timeZone).format(d);
}

std::string localNumber(std::int64_t n) {
  return formatGroupedIn(n, personsLocale(LocaleUse::numbers));
}

std::string shortTime(Date d, const std::optional<std::string>& timeZone) {
  return formatShortTimeIn(d, personsLocale(LocaleUse::time), timeZone);
}

std::string localDate(Date d, std::string_view pattern,
                      const std::optional<std::string>& timeZone) {
  return formatDateIn(d, pattern, personsLocale(LocaleUse::time), timeZone);
}

}  // namespace trov::Format
