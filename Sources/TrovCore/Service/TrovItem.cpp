/*
 * Reads items, listing pages and change pages from JSON, writes items back, and turns an item's
 * fields into version texts. A listing page is read in two steps: its own flat part first, then
 * the pages sent ahead, whose keys go through parseDecimalID(). The time in a content version goes
 * through formatShortestDouble(), so a change to that formatting changes the versions too. No
 * state is kept between calls.
 */
#include "TrovCore/Service/TrovItem.hpp"

#include <charconv>
#include <cmath>

#include "Platform/Json.hpp"

namespace trov {

std::optional<Date> TrovItem::modified() const {
  if (!mtime) return std::nullopt;
  return dateFromUnixSeconds(*mtime);
}

std::string TrovItem::child(const std::string& childName) const {
  if (path.empty()) return childName;
  return path + "/" + childName;
}

std::string TrovItem::contentVersion() const {
  // A missing mtime is written as 0.0, so it gives the same text as a time of zero. Size 5, mtime
  // 12 and hash "ab" give "5|12.0|ab".
  return std::to_string(size) + "|" + formatShortestDouble(mtime.value_or(0.0)) + "|" + sha256;
}

std::string TrovItem::metadataVersion() const {
  // An item without a parent gets -1 here, so the name "a" alone gives "-1|a".
  return std::to_string(parent.value_or(-1)) + "|" + name;
}

Json encodeJson(const TrovItem& item) {
  Json j = Json::object();
  json::put(j, "id", item.id);
  json::put(j, "path", item.path);
  json::put(j, "name", item.name);
  json::put(j, "parent", item.parent);
  json::put(j, "size", item.size);
  json::put(j, "mtime", item.mtime);
  json::put(j, "sha256", item.sha256);
  json::put(j, "kind", item.kind);
  json::put(j, "is_dir", item.isDir);
  return j;
}

TrovItem decodeJson(const Json& j, std::type_identity<TrovItem>) {
  TrovItem item;
  item.id = json::required<std::int64_t>(j, "id");
  item.path = json::optional<std::string>(j, "path").value_or("");
  if (auto name = json::optional<std::string>(j, "name")) {
    item.name = *name;
  } else {
    // Without a name the last path component stands in: "a/b.txt" gives "b.txt", and a path
    // without a slash is taken whole. With the path missing too, the name stays empty.
    const auto slash = item.path.rfind('/');
    item.name = slash == std::string::npos ? item.path : item.path.substr(slash + 1);
  }
  item.parent = json::optional<std::int64_t>(j, "parent");
  item.isDir = json::optional<bool>(j, "is_dir").value_or(false);
  item.size = json::optional<std::int64_t>(j, "size").value_or(0);
  item.mtime = json::optional<double>(j, "mtime");
  item.sha256 = json::optional<std::string>(j, "sha256").value_or("");
  item.kind = json::optional<std::string>(j, "kind").value_or("");
  return item;
}

namespace {

// A page without pages ahead: the shape of the listing's sub-pages.
TrovPage decodeFlatPage(const Json& j) {
  TrovPage page;
  // Unlike the cursor and the flag, the list has no default, so an answer without it fails instead
  // of passing for an empty folder.
  page.items = json::required<std::vector<TrovItem>>(j, "items");
  page.cursor = json::optional<std::string>(j, "cursor").value_or("");
  page.more = json::optional<bool>(j, "more").value_or(false);
  return page;
}

}  // namespace

TrovPage decodeJson(const Json& j, std::type_identity<TrovPage>) {
  TrovPage page = decodeFlatPage(j);
  if (const Json* ahead = json::find(j, "ahead")) {
    json::expectObject(*ahead, "\"ahead\"");
    for (auto it = ahead->begin(); it != ahead->end(); ++it) {
      // Every sub-page must be well formed, also under a key that is skipped.
      TrovPage sub = decodeFlatPage(json::expectObject(it.value(), "a page ahead"));
      // Different spellings can give one id, such as "7" and "+7"; the sub-page visited last then
      // replaces the earlier one.
      if (auto id = parseDecimalID(it.key())) page.ahead.insert_or_assign(*id, std::move(sub));
    }
  }
  return page;
}

TrovChanges decodeJson(const Json& j, std::type_identity<TrovChanges>) {
  TrovChanges changes;
  changes.changed =
      json::optional<std::vector<TrovItem>>(j, "changed").value_or(std::vector<TrovItem>{});
  changes.gone =
      json::optional<std::vector<std::int64_t>>(j, "gone").value_or(std::vector<std::int64_t>{});
  changes.cursor = json::optional<std::string>(j, "cursor").value_or("");
  changes.more = json::optional<bool>(j, "more").value_or(false);
  return changes;
}

std::optional<std::int64_t> parseDecimalID(std::string_view text) {
  std::string_view digits = text;
  // Just one sign is dropped, so "+-5" fails the digit check below at its second sign, and a lone
  // "-" leaves nothing to read.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  // The characters are checked by now, so an error means the number is out of range:
  // 9223372036854775808 gives nothing, while the same digits after a "-" still fit.
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string formatShortestDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  char buf[64];
  // Plain decimals between 1e-4 and 2^53, exponent form outside.
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 0x1p53);
  auto [end, error] =
      std::to_chars(buf, buf + sizeof buf, value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  (void)error;  // 64 bytes hold any double in either form
  std::string text(buf, end);
  if (!plain) {
    // "1e-05", "1.5e+20": at least two exponent digits, as printf writes them.
    const auto e = text.find('e');
    // Skips the "e" and the sign after it: in "1.5e+20" the "e" is at index 3, so the exponent
    // digits start at 5.
    std::string exponent = text.substr(e + 2);
    if (exponent.size() < 2) exponent.insert(0, "0");
    return text.substr(0, e + 2) + exponent;
  }
  // Fixed form writes 12 as "12", which becomes "12.0" here; 12.25 already has its point and stays
  // as it is.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace trov
