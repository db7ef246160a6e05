/*
 * Turns one activity entry into the line the windows draw: the kind picks the symbol and its tone,
 * and the time is written in the calendar's time zone. The rest is copied, except that an empty
 * place is left unset.
 */
#include "TrovApp/Views/HistoryRowModel.hpp"

#include "TrovCore/Model/Format.hpp"

namespace trov {

std::string HistoryRowModel::symbolFor(std::string_view kind) {
  if (kind == "share" || kind == "link") return "link";
  if (kind == "job") return "number";
  if (kind == "finder" || kind == "folder" || kind == "rename") return "folder";
  if (kind == "move") return "arrow.right";
  if (kind == "bin") return "trash";
  if (kind == "open") return "arrow.down";
  if (kind == "failed") return "exclamationmark.circle";
  // Any other kind, "put" among them, gets the upward arrow.
  return "arrow.up";
}

HistoryRowModel HistoryRowModel::of(const ActivityEntry& entry, const Calendar& calendar) {
  HistoryRowModel row;
  row.id = entry.id;
  row.icon = symbolFor(entry.kind);
  row.iconTone = entry.kind == "put" ? Tone::moss : Tone::soft;
  row.text = entry.text;
  if (entry.place && !entry.place->empty()) row.place = entry.place;
  row.folder = entry.folder;
  row.time = timeOfDay(entry.at, calendar);
  return row;
}

std::string timeOfDay(Date at, const Calendar& calendar) {
  return Format::shortTime(at, calendar.timeZone());
}

}  // namespace trov
