/*
 * Turns numbers into text that does not depend on the process's locale: whole numbers go through
 * ICU, doubles through std::to_chars. Both grouped forms end in formatWith, which falls back to
 * plain digits when ICU reports an error, so 1234567 then reads "1234567" instead of "1,234,567".
 */
#include "Platform/NumberFormat.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <charconv>
#include <cmath>

namespace trov {

namespace {

std::string formatWith(const icu::number::LocalizedNumberFormatter& formatter, std::int64_t n) {
  UErrorCode status = U_ZERO_ERROR;
  const auto formatted = formatter.formatInt(n, status);
  std::string out;
  if (U_SUCCESS(status)) {
    const icu::UnicodeString text = formatted.toString(status);
    if (U_SUCCESS(status)) text.toUTF8String(out);
  }
  return out.empty() ? std::to_string(n) : out;
}

}  // namespace

std::string formatGrouped(std::int64_t n) {
  // A localized number formatter is immutable once made, so one shared copy
  // serves every thread.
  static const icu::number::LocalizedNumberFormatter formatter =
      icu::number::NumberFormatter::withLocale(icu::Locale("en", "AU"));
  return formatWith(formatter, n);
}

std::string formatGroupedIn(std::int64_t n, const std::string& locale) {
  return formatWith(icu::number::NumberFormatter::withLocale(icu::Locale(locale.c_str())), n);
}

std::string formatFixed(double value, int decimals) {
  // NaN compares false with everything, so its sign has to come from signbit.
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];  // the largest double in fixed form has 309 digits
  const auto result =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // to_chars writes no terminating NUL; result.ptr marks where the text ends.
  return std::string(buf, result.ptr);
}

}  // namespace trov
