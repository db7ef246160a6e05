#include "LateLandings.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "TrovProvider/Names.hpp"

namespace fs = std::filesystem;

namespace trov {
namespace {

constexpr const char* kAwaitedFile = "late-landings.json";
constexpr const char* kMadeHereFile = "folders-made-here";
constexpr const char* kAskedFile = "folders-asked";

// More than the uploads a host has under way, and room for many lost ones.
constexpr std::size_t kAwaitedKept = 256;
// Of those, mkdirs unanswered (a trov out of reach fails every one): they
// never push out more than this of the uploads.
constexpr std::ptrdiff_t kFoldersAwaitedKept = 64;
// Lines of the mkdirs' file before it is written afresh.
constexpr std::size_t kAskedLinesKept = 1024;
// More folders than a package manager's install makes while an upload's
// finish may still be on its way; the file is written afresh at twice that.
constexpr std::size_t kMadeKept = 8192;
// Folders of the feed: more than one pass of the feed brings.
constexpr std::size_t kSeenKept = 4096;
// Starts that look along an awaited upload's path.
constexpr int kLooksAtStart = 3;

// Whether `path` (from the trov's top) is `under` (from the domain's top).
bool samePath(const std::string& path, const std::string& under) {
  return path == under || (path.size() > under.size() && path.ends_with(under) &&
                           path[path.size() - under.size() - 1] == '/');
}

// Whether an upload that began at `under` (from the domain's top) landed
// at `path` (from the trov's top): there, or beside it under one of the
// numbered names the trov tries when the name is taken by then.
bool landedAt(const std::string& path, const std::string& under) {
  if (samePath(path, under)) return true;
  const auto slash = path.rfind('/');
  const auto underSlash = under.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string wanted = under.substr(underSlash == std::string::npos ? 0 : underSlash + 1);
  if (!Names::triedFor(name, wanted)) return false;
  if (underSlash == std::string::npos) return true;  // at the top, as samePath has it
  return slash != std::string::npos && samePath(path.substr(0, slash), under.substr(0, underSlash));
}

}  // namespace

void LateLandings::keepIn(const fs::path& folder, std::int64_t now) {
  folder_ = folder;
  awaited_.clear();
  if (const auto text = readFile(folder_ / kAwaitedFile)) {
    try {
      const Json json = json::parse(*text);
      for (const auto& each : json.at("awaited"))
        awaited_.push_back({{json::required<std::string>(each, "sha256"),
                             json::required<std::string>(each, "path"),
                             json::optional<std::vector<std::string>>(each, "folders")
                                 .value_or(std::vector<std::string>{})},
                            json::optional<std::string>(each, "key").value_or(""),
                            json::optional<int>(each, "looks").value_or(0)});
    } catch (const std::exception&) {
      // An unreadable file counts as empty: only later landings go unseen.
      awaited_.clear();
    }
  }
  askedLines_ = 0;
  readAsked(now);
  madeHere_.clear();
  madeOrder_.clear();
  std::size_t lines = 0;
  if (const auto text = readFile(folder_ / kMadeHereFile)) {
    std::istringstream in(*text);
    for (std::string id; std::getline(in, id); ++lines) {
      if (id.empty() || !madeHere_.insert(id).second) continue;
      madeOrder_.push_back(id);
      if (madeOrder_.size() > kMadeKept) {
        madeHere_.erase(madeOrder_.front());
        madeOrder_.pop_front();
      }
    }
  }
  if (lines > 2 * kMadeKept) {
    std::string kept;
    for (const auto& id : madeOrder_) kept += id + "\n";
    write([file = folder_ / kMadeHereFile, kept] {
      try {
        writeFileAtomically(file, kept, 0600);
      } catch (const std::exception&) {
        // Read whole again next time.
      }
    });
  }
}

void LateLandings::write(std::function<void()> work) {
  if (put_)
    put_(std::move(work));
  else
    work();
}

void LateLandings::save() {
  if (folder_.empty()) return;
  Json all = Json::array();
  for (const auto& each : awaited_)
    if (!each.folder)
      all.push_back({{"key", each.key},
                     {"sha256", each.upload.sha256},
                     {"path", each.upload.path},
                     {"folders", each.upload.folders},
                     {"looks", each.looks}});
  if (all.empty()) {
    write([file = folder_ / kAwaitedFile] {
      std::error_code error;
      fs::remove(file, error);
    });
    return;
  }
  write([file = folder_ / kAwaitedFile, text = Json{{"awaited", all}}.dump() + "\n"] {
    try {
      writeFileAtomically(file, text, 0600);
    } catch (const std::exception&) {
      // Kept in memory: only a later host misses them.
    }
  });
}

void LateLandings::await(const std::string& key, const FirstUpload& upload, bool earlier,
                         bool saveNow) {
  const auto same = [&](const Awaited& each) {
    return each.key == key && each.upload.sha256 == upload.sha256 &&
           each.upload.path == upload.path;
  };
  if (upload.sha256.empty() || upload.path.empty() ||
      std::any_of(awaited_.begin(), awaited_.end(), same))
    return;
  awaited_.push_back({upload, key, 0, !earlier});
  if (awaited_.size() > kAwaitedKept) awaited_.erase(awaited_.begin());
  if (saveNow) save();
}

std::vector<LateLandings::Awaited>::const_iterator LateLandings::awaitedAt(
    const std::string& sha256, const std::string& path) const {
  return std::find_if(awaited_.begin(), awaited_.end(), [&](const Awaited& each) {
    return !each.folder && each.upload.sha256 == sha256 && landedAt(path, each.upload.path);
  });
}

bool LateLandings::awaits(const std::string& sha256, const std::string& path) const {
  return awaitedAt(sha256, path) != awaited_.end();
}

std::optional<LateLandings::Awaited> LateLandings::take(const std::string& sha256,
                                                        const std::string& path) {
  const auto it = awaitedAt(sha256, path);
  if (it == awaited_.end()) return std::nullopt;
  Awaited taken = std::move(*it);
  awaited_.erase(it);
  save();
  return taken;
}

void LateLandings::forget(const std::string& key, const std::string& sha256,
                          const std::string& path) {
  const auto gone = std::erase_if(awaited_, [&](const Awaited& each) {
    return !each.folder && each.key == key && each.upload.sha256 == sha256 &&
           samePath(path, each.upload.path);
  });
  if (gone) save();
}

Json LateLandings::askedLine(const Awaited& each) {
  return {{"path", each.upload.path}, {"folders", each.upload.folders}, {"until", each.until}};
}

void LateLandings::readAsked(std::int64_t now) {
  if (folder_.empty()) return;
  const auto text = readFile(folder_ / kAskedFile);
  if (!text) return;
  std::map<std::string, Awaited> live;  // by path
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    try {
      const Json json = json::parse(line);
      const std::string path = json::required<std::string>(json, "path");
      if (json::optional<bool>(json, "done").value_or(false)) {
        live.erase(path);
        continue;
      }
      FirstUpload made{"", path, json::required<std::vector<std::string>>(json, "folders")};
      live[path] = {std::move(made), "",   0,
                    false,           true, json::required<std::int64_t>(json, "until")};
    } catch (const std::exception&) {
      // A line cut short by a kill: the mkdir it began is not looked for.
    }
  }
  for (auto& [path, each] : live)
    if (each.until >= now) awaited_.push_back(std::move(each));
  rewriteAsked();
}

void LateLandings::rewriteAsked() {
  std::string lines;
  askedLines_ = 0;
  for (const auto& each : awaited_)
    if (each.folder) {
      lines += askedLine(each).dump() + "\n";
      ++askedLines_;
    }
  write([file = folder_ / kAskedFile, lines] {
    std::error_code error;
    if (lines.empty()) {
      fs::remove(file, error);
      return;
    }
    try {
      writeFileAtomically(file, lines, 0600, Lasting::throughProcessDeath);
    } catch (const std::exception&) {
      // Appended to as it is, or read whole, next time.
    }
  });
}

void LateLandings::asked(const Json& line) {
  if (folder_.empty()) return;
  if (++askedLines_ > kAskedLinesKept) {
    rewriteAsked();
    return;
  }
  write([file = folder_ / kAskedFile, text = line.dump()] {
    try {
      appendLine(file, text, 0600);
    } catch (const std::exception&) {
      // Known to this host; a later one does not look for it.
    }
  });
}

void LateLandings::awaitFolder(const FirstUpload& made, std::int64_t until) {
  if (made.path.empty()) return;
  std::erase_if(awaited_,
                [&](const Awaited& each) { return each.folder && each.upload.path == made.path; });
  awaited_.push_back({made, "", 0, true, true, until});
  const auto folders = std::count_if(awaited_.begin(), awaited_.end(),
                                     [](const Awaited& each) { return each.folder; });
  if (folders > kFoldersAwaitedKept)
    awaited_.erase(std::find_if(awaited_.begin(), awaited_.end(),
                                [](const Awaited& each) { return each.folder; }));
  asked(askedLine(awaited_.back()));
}

std::optional<LateLandings::Awaited> LateLandings::takeFolder(const std::string& path,
                                                              std::int64_t now) {
  std::optional<Awaited> taken;
  std::erase_if(awaited_, [&](const Awaited& each) {
    if (!each.folder) return false;
    if (each.until < now) return true;
    if (taken || !samePath(path, each.upload.path)) return false;
    taken = each;
    return true;
  });
  if (taken) asked({{"path", taken->upload.path}, {"done", true}});
  return taken;
}

void LateLandings::forgetFolder(const std::string& path) {
  const auto gone = std::erase_if(
      awaited_, [&](const Awaited& each) { return each.folder && each.upload.path == path; });
  if (gone) asked({{"path", path}, {"done", true}});
}

std::vector<std::string> LateLandings::toLookFor() const {
  std::vector<std::string> paths;
  for (const auto& each : awaited_)
    if (!each.looked && each.looks < kLooksAtStart &&
        std::find(paths.begin(), paths.end(), each.upload.path) == paths.end())
      paths.push_back(each.upload.path);
  return paths;
}

void LateLandings::lookedAt(const std::string& path) {
  bool any = false;
  for (auto& each : awaited_)
    if (!each.looked && each.upload.path == path) {
      each.looked = any = true;
      ++each.looks;
    }
  if (any) save();
}

void LateLandings::madeHere(const std::string& id) {
  if (id.empty() || !madeHere_.insert(id).second) return;
  madeOrder_.push_back(id);
  if (madeOrder_.size() > kMadeKept) {
    madeHere_.erase(madeOrder_.front());
    madeOrder_.pop_front();
  }
  if (folder_.empty()) return;
  write([file = folder_ / kMadeHereFile, id] {
    try {
      appendLine(file, id, 0600);
    } catch (const std::exception&) {
      // Known to this host; a later one takes it for the trov's.
    }
  });
}

void LateLandings::sawFolder(const FileProviderItemPtr& item) {
  const std::string id = item->itemIdentifier().rawValue();
  if (!seen_.count(id)) seenOrder_.push_back(id);
  seen_[id] = item;
  if (seenOrder_.size() > kSeenKept) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
}

FileProviderItemPtr LateLandings::seenFolder(const std::string& id) const {
  const auto it = seen_.find(id);
  return it == seen_.end() ? nullptr : it->second;
}

}  // namespace trov
