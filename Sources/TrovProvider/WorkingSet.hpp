#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Service/TrovItem.hpp"

namespace trov {

// Judges what the file manager holds against what the service said about
// each held item: which the trov no longer has and which it has renamed,
// or no verdict at all when an answer is missing or too much seems gone in
// one pass. Pure.
namespace WorkingSet {

inline constexpr int tooFewToJudge = 5;
inline constexpr double mostThatCanHaveGone = 0.2;

// What the service said about one held item.
struct Said {
  enum class Kind { here, couldNotSay, gone };
  Kind kind = Kind::gone;
  TrovItem item{};    // here: its current record
  std::string why{};  // couldNotSay: why the question failed

  static Said here(TrovItem item) { return {Kind::here, std::move(item), {}}; }
  static Said couldNotSay(std::string why) { return {Kind::couldNotSay, {}, std::move(why)}; }
  static Said gone() { return {Kind::gone, {}, {}}; }
  bool operator==(const Said&) const = default;
};

struct Item {
  std::int64_t id = 0;
  Said said{};
  bool unsent = false;  // this computer still has an unsent operation for it
  bool operator==(const Item&) const = default;
};

struct Reconciled {
  enum class Kind { changes, tryAgain };
  Kind kind = Kind::changes;
  std::vector<std::int64_t> gone{};  // changes: ids the trov no longer has
  std::vector<TrovItem> renamed{};   // changes: current records of renamed items
  std::string why{};                 // tryAgain: a lower-case phrase

  static Reconciled changes(std::vector<std::int64_t> gone, std::vector<TrovItem> renamed) {
    return {Kind::changes, std::move(gone), std::move(renamed), {}};
  }
  static Reconciled tryAgain(std::string why) { return {Kind::tryAgain, {}, {}, std::move(why)}; }
  bool operator==(const Reconciled&) const = default;
};

// `holding`: the name under which the file manager holds each item.
Reconciled reconcile(const std::vector<Item>& items,
                     const std::map<std::int64_t, std::string>& holding);

// Whether an operation of the summary (sending, waiting or problems) is
// about exactly this path.
bool unsent(std::string_view path, const SyncSummary& summary);

}  // namespace WorkingSet

}  // namespace trov
