#include "TrovCore/Model/SharedActivity.hpp"

#include <cmath>

#include "Platform/DateFormat.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Model/ActivityHistory.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

using Entries = std::vector<ActivityEntry>;

std::vector<ActivityEntry> readList(const fs::path& folder) {
  return container::read<Entries>(folder / SharedActivity::fileName).value_or(Entries{});
}

// Reads, changes and writes the list while holding the lock, so changes
// from the three processes are applied one after another. The list only
// tells the person what happened lately, and every file the mount sends
// adds to it: it is replaced whole but not flushed to the disk (a flush a
// file held up each send, and every send after it, on a busy disk). A
// crash of the computer may lose its last lines; the history keeps them as
// it keeps every line, unflushed as well.
template <class Change>
bool changeList(const fs::path& folder, Change&& change) {
  container::makeFolder(folder);  // a failure shows when the lock cannot be opened
  return container::underLock(folder, SharedActivity::lockName,
                              [&] {
                                Entries list = readList(folder);
                                change(list);
                                if (list.size() > SharedActivity::keep)
                                  list.resize(SharedActivity::keep);
                                return container::write(folder / SharedActivity::fileName,
                                                        json::encode(list), 0600,
                                                        Lasting::throughProcessDeath);
                              })
      .value_or(false);
}

}  // namespace

std::vector<ActivityEntry> SharedActivity::read(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  return readList(*folder);
}

bool SharedActivity::append(const ActivityEntry& entry, const std::optional<fs::path>& folder) {
  if (!folder) return false;
  ActivityHistory::append(entry, folder);
  return changeList(*folder, [&](Entries& list) { list.insert(list.begin(), entry); });
}

bool SharedActivity::note(const ActivityEntry& entry, const std::optional<fs::path>& folder,
                          Date now) {
  if (!folder) return false;
  ActivityHistory::append(entry, folder);
  return changeList(*folder, [&](Entries& list) {
    if (entry.group && entry.many && !list.empty()) {
      ActivityEntry& first = list.front();
      // A first entry dated in the future also merges.
      if (first.group == entry.group && Seconds(now - first.at).count() < 300) {
        first.countOneMore(*entry.many);
        first.at = now;
        return;
      }
    }
    list.insert(list.begin(), entry);
  });
}

void SharedActivity::clear(const std::optional<fs::path>& folder) {
  if (folder) container::remove(*folder / fileName);
}

std::string SharedActivity::when(Date date, Date now, const std::optional<std::string>& timeZone) {
  const double age = Seconds(now - date).count();
  if (age < 60) return "just now";
  if (age < 3600) return std::to_string(static_cast<long long>(age / 60)) + " min ago";
  if (age < 86400) {
    const auto hours = static_cast<long long>(age / 3600);
    return hours == 1 ? "1 hour ago" : std::to_string(hours) + " hours ago";
  }
  if (age < 172800) return "yesterday";
  return formatDate(date, "d MMM", timeZone);
}

}  // namespace trov
