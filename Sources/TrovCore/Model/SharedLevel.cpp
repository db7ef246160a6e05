#include "TrovCore/Model/SharedLevel.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace trov {
namespace {

using std::chrono::nanoseconds;

// 1 January 2001 00:00:00 UTC.
constexpr Date kReference{std::chrono::seconds{978'307'200}};
constexpr std::int64_t kBillion = 1'000'000'000;

// Seconds since 2001 with every nanosecond, as JSON number text: a double
// keeps only about a tenth of a microsecond of a date in this century.
std::string exactSeconds(Date at) {
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(at - kReference).count();
  const bool negative = ns < 0;
  // Counted from below zero, so the most negative value needs no negation.
  std::int64_t whole = ns / kBillion, part = ns % kBillion;
  std::string text = (negative ? "-" : "") + std::to_string(negative ? -whole : whole);
  if (part == 0) return text;
  std::string digits = std::to_string(negative ? -part : part);
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

// The text of the number under "at" at the top of a document, as written.
class RawAt final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> text;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& raw) override { return number(raw); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    atKey_ = depth_ == 1 && k == "at";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() {
    atKey_ = false;
    return true;
  }
  bool number(const std::string& raw) {
    if (atKey_) text = raw;
    return scalar();
  }
  bool open() {
    ++depth_;
    atKey_ = false;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool atKey_ = false;
};

// The date a plain decimal ("-12.5", "771692800.123456789") names, to the
// nanosecond; nothing for other forms (an exponent) or one out of range.
std::optional<Date> exactDate(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string_view part = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto digitsOnly = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 12 || !digitsOnly(whole) || !digitsOnly(part) ||
      (dot != std::string_view::npos && part.empty()))
    return std::nullopt;
  std::int64_t seconds = 0, ns = 0;
  for (char c : whole) seconds = seconds * 10 + (c - '0');
  part = part.substr(0, 9);  // finer than a nanosecond is not kept
  for (std::size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < part.size() ? part[i] - '0' : 0);
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kBillion, &total) ||
      __builtin_add_overflow(total, ns, &total))
    return std::nullopt;
  return kReference + nanoseconds(negative ? -total : total);
}

}  // namespace

bool SharedLevel::isFresh(Date now) const {
  const double age = Seconds(now - at).count();
  return age >= 0 && age < keep;
}

Json encodeJson(const SharedLevel& level) {
  Json j = Json::object();
  json::put(j, "level", level.level);
  json::put(j, "jobNumbers", level.jobNumbers);
  json::putDate(j, "at", level.at, json::DateForm::referenceSeconds);
  return j;
}

SharedLevel decodeJson(const Json& j, std::type_identity<SharedLevel>) {
  return {json::required<std::int64_t>(j, "level"), json::required<bool>(j, "jobNumbers"),
          json::requiredDate(j, "at", json::DateForm::referenceSeconds)};
}

std::optional<SharedLevel> SharedLevelStore::read(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  const auto text = readFile(*folder / fileName);
  if (!text) return std::nullopt;
  try {
    auto level = json::decode<SharedLevel>(json::parse(*text));
    // The decoder's double is within a tenth of a microsecond; the text
    // the number was written as has every nanosecond.
    RawAt raw;
    if (Json::sax_parse(*text, &raw) && raw.text)
      if (const auto exact = exactDate(*raw.text)) level.at = *exact;
    return level;
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

bool SharedLevelStore::write(const SharedLevel& level,
                             const std::optional<std::filesystem::path>& folder) {
  if (!folder || !container::makeFolder(*folder)) return false;
  // "at" sorts first: it goes in by hand in front of the other keys.
  Json rest = encodeJson(level);
  rest.erase("at");
  const std::string others = json::dump(rest);
  return container::writeText(
      *folder / fileName,
      "{\"at\":" + exactSeconds(level.at) + (others == "{}" ? "}" : "," + others.substr(1)), 0600);
}

void SharedLevelStore::clear(const std::optional<std::filesystem::path>& folder) {
  if (folder) container::remove(*folder / fileName);
}

}  // namespace trov
