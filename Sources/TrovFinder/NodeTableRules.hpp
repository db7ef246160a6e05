// What the node table's sources share: its clock, its timings and a few
// small helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "NodeTable.hpp"

namespace trov::nodetable {

using Steady = std::chrono::steady_clock;

inline timespec timespecOf(Date date) {
  timespec t{};
  const auto since = date.time_since_epoch();
  t.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  t.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return t;
}

// A plan or start that ends in `error` and carries nothing else.
template <class Answer>
Answer refused(int error) {
  Answer answer;
  answer.error = error;
  return answer;
}

// How long a change of an item keeps a listing from speaking for it: longer
// than the extension keeps the first pages it is sent ahead (ten minutes).
inline constexpr std::chrono::minutes kTouchedFor{15};

// Keeps a map of (count of ended changes, when) by id from growing: at each
// 1024th entry, what no listing can be older than goes.
template <class ByWhen>
void forgetPast(ByWhen& map, Steady::time_point now) {
  if (map.size() < 1024 || map.size() % 1024 != 0) return;
  std::erase_if(map, [&](const auto& entry) { return now - entry.second.second > kTouchedFor; });
}

// A failed change waits 1 s, then twice as long each time, at most a minute.
inline std::chrono::seconds backoff(int failures) {
  return std::chrono::seconds(std::min(60, 1 << std::min(failures - 1, 6)));
}

// The node's name in the trov, when it is an item there (or an earlier
// host's note said it).
inline std::optional<std::string> itemName(const NodeTable::Node& node) {
  if (node.item) return node.item->filename();
  if (!node.earlierName.empty()) return node.earlierName;
  return std::nullopt;
}

// A first upload of the node ended without an answer: it may have made the item.
inline bool lostUpload(const NodeTable::Node& node) {
  return node.id.empty() && !node.sent.empty() && node.trovAt;
}

inline NodeTable::Place placeOf(const FileProviderItem& item) {
  return {item.parentItemIdentifier().rawValue(), item.filename()};
}

// How often a removed node looks for what its lost upload may yet land,
// and how many digests of lost uploads a node keeps.
inline constexpr int kLooks = 4;
inline constexpr std::size_t kSentKept = 8;

// How long an upload that ended without an answer may still land: the
// service may carry out a request whose answer never came (or one a killed
// host sent) a while later.
inline constexpr std::chrono::seconds kMayStillLand{5};

// How long a mkdir whose answer never came is looked for in the feed: the
// service carries out a request it was sent well within this, and only the
// path tells the folder it made from one made there by others.
inline constexpr std::chrono::minutes kMkdirMayStillLand{10};

inline std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long a program's mkdir waits for the trov to give up the place it
// names (an item of this table on its way out of it, whose change may
// itself wait for a new file's moment and its upload).
inline constexpr std::chrono::minutes kKernelWait{1};
// How long a folder made where the trov still holds one whose move failed
// waits for that move to go again (it may keep failing).
inline constexpr std::chrono::seconds kFailedHolderWait{10};

// While the first uploads fill their slots, how often a look meets the
// parked ones too (a parked node that became another change unpended
// waits at most this long).
inline constexpr std::chrono::seconds kFullLookEvery{1};

// More folders than any tree is deep: a walk up that goes further is in a
// loop (notes of an earlier host that name each other's items).
inline constexpr std::size_t kDeepest = 4096;

template <class Items, class Item>
bool holds(const Items& items, const Item& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace trov::nodetable
