/*
 * Keeps the latest real sync cursor for each key in a JSON map on disk, and makes a time-stamped
 * placeholder when there is none. The pieces meet in answer: a real cursor goes through keep and
 * is returned, otherwise last looks for a stored one, and pendingNow is the fallback. Given such a
 * placeholder, startFor turns its time back into a cursor. Both keep and last work under one lock
 * file, so two writers do not lose each other's entries.
 */
#include "TrovCore/Model/LastAnchor.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "Platform/Json.hpp"
#include "Platform/UnicodeText.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace trov {

namespace {

using Anchors = std::map<std::string, std::string>;

constexpr std::string_view prefix = "pending:";

double secondsSince1970(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// When the read gives nothing, the map starts out empty, so the first keep needs no special case.
Anchors readAnchors(const std::filesystem::path& folder) {
  return container::read<Anchors>(folder / LastAnchor::fileName).value_or(Anchors{});
}

}  // namespace

std::string LastAnchor::pendingNow(Date date) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch());
  return std::string(prefix) + std::to_string(whole.count());
}

bool LastAnchor::isPending(const std::optional<std::string>& anchor) {
  return anchor && (*anchor == pending || anchor->starts_with(prefix));
}

std::string LastAnchor::startFor(std::string_view anchor, double lookingBack, Date now) {
  double t = secondsSince1970(now);
  if (anchor.starts_with(prefix)) {
    const std::string_view rest = anchor.substr(prefix.size());
    double parsed = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parsed);
    // The time counts only if the whole rest is a number. With lookingBack 60, "pending:1000"
    // gives "940.000000|0", while "pending:12x" falls back to now.
    if (!rest.empty() && ec == std::errc() && end == rest.data() + rest.size()) t = parsed;
  }
  double d = t - lookingBack;
  // Written as a negated comparison because any ordering test against NaN is false, so d < 0 would
  // let it through.
  if (!(d >= 0)) d = 0;  // also for a value that is not a number
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f|0", d);
  return buf;
}

// Lower-casing lets spellings of a server that differ only in case share one entry: "Host", 1 and
// 2 give "host#1#2".
std::string LastAnchor::key(std::string_view server, std::int64_t rootID, std::int64_t container) {
  return unicodeLowercased(server) + "#" + std::to_string(rootID) + "#" + std::to_string(container);
}

void LastAnchor::keep(std::string_view anchor, std::string_view key, const Folder& folder) {
  // A stored placeholder would come back from last with its old time, ahead of a fresh one.
  if (anchor.empty() || isPending(std::string(anchor)) || !folder) return;
  container::makeFolder(*folder);  // a failure shows when the lock cannot be opened
  container::underLock(*folder, lockName, [&] {
    Anchors anchors = readAnchors(*folder);
    auto it = anchors.find(std::string(key));
    if (it != anchors.end() && it->second == anchor) return false;  // unchanged: not written
    anchors[std::string(key)] = std::string(anchor);
    // Written with the process's default permissions, as the file always was.
    return container::write(*folder / fileName, json::encode(anchors), std::nullopt);
  });
}

std::optional<std::string> LastAnchor::last(std::string_view key, const Folder& folder) {
  if (!folder) return std::nullopt;
  container::makeFolder(*folder);
  // Two optionals are nested here: the outer is empty when underLock yields no result, the inner
  // when the key is absent. Callers see both as nothing kept.
  return container::underLock(*folder, lockName,
                              [&]() -> std::optional<std::string> {
                                Anchors anchors = readAnchors(*folder);
                                auto it = anchors.find(std::string(key));
                                if (it == anchors.end()) return std::nullopt;
                                return it->second;
                              })
      .value_or(std::nullopt);
}

std::string LastAnchor::answer(const std::optional<std::string>& trovSaid, std::string_view key,
                               const Folder& folder, Date now) {
  // An empty cursor or a placeholder from the service is treated like no cursor, so it cannot
  // displace the kept one.
  if (trovSaid && !trovSaid->empty() && !isPending(trovSaid)) {
    keep(*trovSaid, key, folder);
    return *trovSaid;
  }
  if (auto kept = last(key, folder)) return *kept;
  return pendingNow(now);
}

void LastAnchor::forgetAll(const Folder& folder) {
  if (folder) container::remove(*folder / fileName);
}

}  // namespace trov
