#include "TrovCore/Model/ActivityHistory.hpp"

#include <algorithm>
#include <string>

#include "Platform/Files.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace trov {

namespace {

// Every line of the text that decodes as an entry, in file order.
std::vector<ActivityEntry> decodeLines(std::string_view text) {
  std::vector<ActivityEntry> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    try {
      out.push_back(json::decode<ActivityEntry>(json::parse(line)));
    } catch (const JsonDecodeError&) {
      // A torn or foreign line: skipped, so the rest stays readable.
    }
  }
  return out;
}

std::vector<ActivityEntry> withinKeep(std::vector<ActivityEntry> entries, Date now) {
  const Date cutoff = now - toDuration(Seconds(ActivityHistory::keepFor));
  std::erase_if(entries, [&](const ActivityEntry& e) { return e.at < cutoff; });
  return entries;
}

// Rewrites the file with the newest entries of the last 90 days, oldest
// first. Holds the lock exclusively and reads the file again under it, so
// lines appended since the caller's read are kept.
void prune(const fs::path& folder, Date now) {
  const fs::path file = folder / ActivityHistory::fileName;
  container::underLock(folder, ActivityHistory::lockName, [&] {
    const auto text = readFile(file);
    if (!text || static_cast<std::int64_t>(text->size()) <= ActivityHistory::pruneAt) return 0;
    auto entries = withinKeep(decodeLines(*text), now);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
    // From the newest back, as many as fit.
    std::vector<std::string> lines;
    std::int64_t bytes = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string line = json::dump(encodeJson(*it)) + '\n';
      // The newest entry stays whatever its size.
      if (lines.size() >= ActivityHistory::keepAtMost ||
          (!lines.empty() &&
           bytes + static_cast<std::int64_t>(line.size()) > ActivityHistory::pruneTo))
        break;
      bytes += static_cast<std::int64_t>(line.size());
      lines.push_back(std::move(line));
    }
    std::string out;
    out.reserve(static_cast<size_t>(bytes));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
    try {
      writeFileAtomically(file, out, 0600);
    } catch (const FileError&) {
      // The old file stays whole; the next large read tries again.
    }
    return 0;
  });
}

}  // namespace

bool ActivityHistory::append(const ActivityEntry& entry, const std::optional<fs::path>& folder) {
  if (!folder) return false;
  std::string line;
  try {
    line = json::dump(encodeJson(entry));
  } catch (const Json::exception&) {
    return false;  // text that is not UTF-8
  }
  container::makeFolder(*folder);  // a failure shows when the file cannot be opened
  std::optional<FileLock> lock;
  try {
    lock.emplace(FileLock::acquireShared(*folder / lockName, 0600));
  } catch (const FileError&) {
    // Without the lock the line is still worth writing; only a rewrite
    // running at this very moment could drop it.
  }
  try {
    appendLine(*folder / fileName, line, 0600);
    return true;
  } catch (const FileError&) {
    return false;
  }
}

std::vector<ActivityEntry> ActivityHistory::read(const std::optional<fs::path>& folder, Date now) {
  if (!folder) return {};
  const auto text = readFile(*folder / fileName);
  if (!text) return {};
  auto kept = withinKeep(decodeLines(*text), now);
  if (static_cast<std::int64_t>(text->size()) > pruneAt) prune(*folder, now);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.at > b.at; });
  return kept;
}

std::vector<ActivityEntry> ActivityHistory::folded(const std::vector<ActivityEntry>& entries) {
  std::vector<ActivityEntry> out;
  std::optional<Date> previous;
  for (const auto& e : entries) {
    bool merged = false;
    if (e.group && !out.empty() && out.back().group == e.group && previous &&
        Seconds(*previous - e.at).count() < 300) {
      ActivityEntry& last = out.back();
      if (const auto& format = e.many ? e.many : last.many) {
        last.countOneMore(*format);
        merged = true;
      }
    }
    if (!merged) out.push_back(e);
    previous = e.at;
  }
  return out;
}

void ActivityHistory::clear(const std::optional<fs::path>& folder) {
  if (folder) container::remove(*folder / fileName);
}

}  // namespace trov
