/*
 * Backs the JSON coders with shape checks, parsing, writing and date conversion. Checks and
 * lookups hand back references or pointers into the caller's tree, so they chain without copying.
 * Date reading goes from key lookup to decodeDate, which picks the text or number form; refusals
 * by the lower parsers come back as empty optionals and become JsonDecodeError there. The
 * functions share no mutable state.
 */
#include "Platform/Json.hpp"

#include <chrono>
#include <cstdio>

namespace trov::json {

void fail(std::string message) {
  throw JsonDecodeError(std::move(message));
}

const Json& expectObject(const Json& j, std::string_view what) {
  if (!j.is_object()) fail("expected " + std::string(what) + " to be an object");
  return j;
}

const Json& expectArray(const Json& j, std::string_view what) {
  if (!j.is_array()) fail("expected " + std::string(what) + " to be an array");
  return j;
}

// Absent and null both give nullptr, so callers need one test. The pointer refers into `object`
// and is good only while that element stays in place.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Json parse(std::string_view text) {
  // The library takes a NUL byte for the end of the text and would accept
  // whatever follows it.
  if (text.find('\0') != std::string_view::npos) fail("not JSON: a NUL byte");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    fail(std::string("not JSON: ") + e.what());
  }
}

std::string dump(const Json& j, bool escapeSlashes) {
  std::string text = j.dump();
  if (!escapeSlashes) return text;
  // "/" cannot stand outside a string in JSON text, so every one is escaped.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

namespace {
using namespace std::chrono;

constexpr sys_seconds kReferenceDate = sys_days{year{2001} / January / 1};

// Reads exactly `n` ASCII digits, with no sign or space allowed; `out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::string formatIso8601(Date date) {
  // Rounds down, not towards zero, so a moment before 1970 keeps a non-negative time of day: half
  // a second before the epoch prints as 23:59:59 on 31 December 1969.
  const auto secs = floor<seconds>(date);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<Date> parseIso8601(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before any direct indexing; 20 characters is the shortest form, with "Z"
  // as its zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Rejects days the month lacks, such as 30 February, and a leap second written as :60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::string_view zone = s.substr(19);
  int offsetMinutes = 0;
  if (zone == "Z" || zone == "z") {
    offsetMinutes = 0;
  } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    int oh, om;
    // The empty branches are intended: the conditions themselves fill `oh` and `om`.
    if (zone.size() == 6 && zone[3] == ':' && digits(zone, 1, 2, oh) && digits(zone, 4, 2, om)) {
    } else if (zone.size() == 5 && digits(zone, 1, 2, oh) && digits(zone, 3, 2, om)) {
    } else {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign is taken from the character, so "-00:30" gives -30 although its hour is zero.
    offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 09:30:07+01:00 becomes 08:30:07Z.
  const sys_seconds t =
      sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offsetMinutes};
  // Compares in whole seconds with the limits rounded inwards, before the cast to Date's own unit
  // could overflow.
  if (t < ceil<seconds>(Date::min()) || t > floor<seconds>(Date::max())) return std::nullopt;
  return time_point_cast<Date::duration>(t);
}

double secondsSinceReferenceDate(Date date) {
  return duration<double>(date - time_point_cast<Date::duration>(kReferenceDate)).count();
}

std::optional<Date> dateFromReferenceSeconds(double secondsSince) {
  const auto reference = static_cast<double>(kReferenceDate.time_since_epoch().count());
  // Both the bare offset and its sum with the reference must fit, since the offset is converted
  // alone before being added.
  if (!dateFromUnixSeconds(secondsSince) || !dateFromUnixSeconds(secondsSince + reference))
    return std::nullopt;
  // Counted from the reference date, so that a fraction of a second keeps
  // the precision it has in the file.
  return time_point_cast<Date::duration>(kReferenceDate) +
         duration_cast<Date::duration>(duration<double>(secondsSince));
}

Json encodeDate(Date date, DateForm form) {
  if (form == DateForm::iso8601) return formatIso8601(date);
  return secondsSinceReferenceDate(date);
}

Date decodeDate(const Json& j, DateForm form) {
  if (form == DateForm::iso8601) {
    if (!j.is_string()) fail("expected a date string");
    auto d = parseIso8601(j.get_ref<const std::string&>());
    if (!d) fail("not an ISO 8601 date: " + j.get<std::string>());
    return *d;
  }
  const auto date = dateFromReferenceSeconds(Coder<double>::decode(j));
  if (!date) fail("not a date the clock can hold");
  return *date;
}

Date requiredDate(const Json& object, std::string_view key, DateForm form) {
  const Json* v = find(expectObject(object), key);
  if (!v) fail("missing key \"" + std::string(key) + "\"");
  return decodeDate(*v, form);
}

std::optional<Date> optionalDate(const Json& object, std::string_view key, DateForm form) {
  // Only absence or null gives nothing; a present but malformed date still throws.
  const Json* v = find(expectObject(object), key);
  if (!v) return std::nullopt;
  return decodeDate(*v, form);
}

void putDate(Json& object, std::string_view key, std::optional<Date> date, DateForm form) {
  // An empty date leaves the object untouched, including a value already stored under `key`.
  if (date) object[std::string(key)] = encodeDate(*date, form);
}

}  // namespace trov::json
