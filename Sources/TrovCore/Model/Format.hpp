#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace trov {

// Every number, size, speed, duration, fraction, count and date the person
// reads, in fixed English with en_AU numbers and dates whatever the machine's
// locale, but for the few a window shows in the person's own locale
// (`localNumber`, `shortTime`, `localDate`). Sizes use decimal units (1 KB is
// 1000 bytes). Safe from any thread.
namespace Format {

std::string bytes(std::int64_t n);        // "4.2 GB", "1 byte", "-5 bytes"
std::string rate(double bytesPerSecond);  // "12.5 MB/s"; empty when 0 or less
std::string timeLeft(double seconds);     // "1 h 30 min"; empty when negative or not finite
std::string percent(double fraction);     // "42%", never rounded up
std::string number(std::int64_t n);       // "12,345"
// n and the word: the singular for exactly 1, else the plural or the singular + "s".
std::string count(std::int64_t n, std::string_view singular,
                  std::optional<std::string_view> plural = std::nullopt);
std::string clock(std::int64_t minutes);  // "09:05"; not reduced modulo a day

// "3 Mar 2025, 14:05" and "14:05", in the machine's time zone unless one is named.
std::string date(Date date);
std::string time(Date date);
std::string date(Date date, const std::string& timeZone);
std::string time(Date date, const std::string& timeZone);

// In the person's locale (the machine's, see personsLocale): a whole number
// with the locale's grouping ("12,345", "12.345"), the time of day in the
// locale's short style ("2:05 pm", "14:05"), and a date in an ICU pattern
// with the locale's names ("Montag 3 März"). The zone is the machine's
// unless one is named.
std::string localNumber(std::int64_t n);
std::string shortTime(Date date, const std::optional<std::string>& timeZone = std::nullopt);
std::string localDate(Date date, std::string_view pattern,
                      const std::optional<std::string>& timeZone = std::nullopt);

}  // namespace Format

}  // namespace trov
