/*
 * Sorts activity entries into categories, words their place and count, and converts them to and
 * from JSON. The category is worked out from `kind` on each call and is not written to the JSON.
 * Merging like events goes through countOneMore, which has fillInCount write the new text.
 */
#include "TrovCore/Model/ActivityEntry.hpp"

#include <array>
#include <vector>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"

namespace trov {

namespace {
// In the order of the Category enum: both conversions below use the position as the enum's value,
// so the two must change together.
constexpr std::array<std::string_view, 6> categoryNames = {"sent",   "opened", "moved",
                                                           "binned", "links",  "other"};
}

ActivityEntry::Category ActivityEntry::category() const {
  if (kind == "put" || kind == "folder") return Category::sent;
  if (kind == "open") return Category::opened;
  if (kind == "move" || kind == "rename") return Category::moved;
  if (kind == "bin") return Category::binned;
  if (kind == "link" || kind == "share" || kind == "job") return Category::links;
  return Category::other;
}

std::string_view rawValue(ActivityEntry::Category category) {
  return categoryNames[static_cast<size_t>(category)];
}

std::optional<ActivityEntry::Category> activityCategoryFrom(std::string_view raw) {
  for (size_t i = 0; i < categoryNames.size(); ++i) {
    if (categoryNames[i] == raw) return static_cast<ActivityEntry::Category>(i);
  }
  return std::nullopt;
}

// "Jobs/Oak /Plans" gives "Oak › Plans"; a single part stands alone, and an empty path gives an
// empty string.
std::string ActivityEntry::placeOf(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view part : pathComponents(path)) parts.push_back(trimmedBlanks(part));
  if (parts.empty()) return {};
  if (parts.size() == 1) return parts.back();
  return parts[parts.size() - 2] + " \u203A " + parts.back();
}

// With a count of 3, "%d of 100%% %d" becomes "3 of 100% %d": only the first placeholder is
// filled.
std::string fillInCount(std::string_view format, std::int64_t count) {
  std::string out;
  bool filled = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (format.substr(i, 2) == "%%") {
      out += '%';
      ++i;
      continue;
    }
    bool replaced = false;
    for (std::string_view spec : {"%d", "%i", "%ld", "%li", "%lld", "%lli"}) {
      if (!filled && format.substr(i, spec.size()) == spec) {
        out += std::to_string(count);
        // One less than the placeholder's length, as the loop adds the last step.
        i += spec.size() - 1;
        filled = replaced = true;
        break;
      }
    }
    if (!replaced) out += '%';
  }
  return out;
}

void ActivityEntry::countOneMore(std::string_view format) {
  // An absent count stands for one event, so the first merge gives 2.
  count = count.value_or(1) + 1;
  text = fillInCount(format, *count);
}

Json encodeJson(const ActivityEntry& e) {
  Json j = Json::object();
  json::put(j, "id", e.id);
  json::putDate(j, "at", e.at, json::DateForm::iso8601);
  json::put(j, "text", e.text);
  json::put(j, "kind", e.kind);
  json::put(j, "place", e.place);
  json::put(j, "group", e.group);
  json::put(j, "many", e.many);
  json::put(j, "count", e.count);
  json::put(j, "folder", e.folder);
  return j;
}

// The values are matched to the fields by position, so they must follow the struct's order;
// `place`, `group` and `many` share a type, and a swap would still compile.
ActivityEntry decodeJson(const Json& j, std::type_identity<ActivityEntry>) {
  return {
      json::required<Uuid>(j, "id"),           json::requiredDate(j, "at", json::DateForm::iso8601),
      json::required<std::string>(j, "text"),  json::required<std::string>(j, "kind"),
      json::optional<std::string>(j, "place"), json::optional<std::string>(j, "group"),
      json::optional<std::string>(j, "many"),  json::optional<std::int64_t>(j, "count"),
      json::optional<std::string>(j, "folder")};
}

}  // namespace trov
