#include "TrovCore/Model/ActivityHistory.hpp"

#include <algorithm>
#include <string>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

struct Decoded {
  std::vector<ActivityEntry> entries;  // every line that decodes, in file order
  size_t lines = 0;                    // lines that are not blank
  bool onlyEntries = true;             // no blank line and none that fails to decode
};

Decoded decodeLines(std::string_view text) {
  Decoded out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      out.onlyEntries = false;
      continue;
    }
    ++out.lines;
    try {
      out.entries.push_back(json::decode<ActivityEntry>(json::parse(line)));
    } catch (const JsonDecodeError&) {
      // A torn or foreign line: skipped, so the rest stays readable.
      out.onlyEntries = false;
    }
  }
  return out;
}

// A large file is rewritten when it holds more entries than a rewrite keeps,
// or lines a rewrite drops for good. Entries that merely aged past 90 days
// wait for that rewrite: otherwise a file of 20,000 long entries would be
// rewritten on nearly every read as its oldest entry ages out.
bool needsRewrite(std::int64_t size, const Decoded& decoded) {
  return size > ActivityHistory::pruneAt &&
         (decoded.lines > ActivityHistory::keepAtMost || !decoded.onlyEntries);
}

std::vector<ActivityEntry> withinKeep(std::vector<ActivityEntry> entries, Date now) {
  const Date cutoff = now - toDuration(Seconds(ActivityHistory::keepFor));
  std::erase_if(entries, [&](const ActivityEntry& e) { return e.at < cutoff; });
  return entries;
}

// Rewrites the file with the newest 20,000 entries of the last 90 days,
// oldest first. Holds the lock exclusively and reads the file again under
// it, so lines appended since the caller's read are kept.
void prune(const fs::path& folder, Date now) {
  const fs::path file = folder / ActivityHistory::fileName;
  container::underLock(folder, ActivityHistory::lockName, [&] {
    const auto text = readFile(file);
    if (!text) return 0;
    auto decoded = decodeLines(*text);
    if (!needsRewrite(static_cast<std::int64_t>(text->size()), decoded)) return 0;
    auto entries = withinKeep(std::move(decoded.entries), now);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
    const size_t first = entries.size() > ActivityHistory::keepAtMost
                             ? entries.size() - ActivityHistory::keepAtMost
                             : 0;
    std::string out;
    for (size_t i = first; i < entries.size(); ++i) {
      try {
        out += json::dump(encodeJson(entries[i])) + '\n';
      } catch (const Json::exception&) {
        // An entry that cannot be written is left out.
      }
    }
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
  auto decoded = decodeLines(*text);
  const bool rewrite = needsRewrite(static_cast<std::int64_t>(text->size()), decoded);
  auto kept = withinKeep(std::move(decoded.entries), now);
  if (rewrite) prune(*folder, now);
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
