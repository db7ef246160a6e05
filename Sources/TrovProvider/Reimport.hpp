#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "TrovCore/Service/BinnedItem.hpp"
#include "TrovCore/Service/TrovItem.hpp"

namespace trov {

// What to do with an item the system re-creates after a re-import, from
// what the service knows of it. Pure.
namespace Reimport {

struct Answer {
  enum class Kind {
    backToDeleted,   // it is the item in the bin with `binnedID`: it stays deleted
    handBack,        // the service has it: hand the service's item back
    putItInTheTrov,  // the service has not: create it as usual
  };
  Kind kind = Kind::putItInTheTrov;
  std::int64_t binnedID = 0;  // backToDeleted only

  static Answer backToDeleted(std::int64_t id) { return {Kind::backToDeleted, id}; }
  static Answer handBack() { return {Kind::handBack}; }
  static Answer putItInTheTrov() { return {Kind::putItInTheTrov}; }
  bool operator==(const Answer&) const = default;
};

// `trovKnows`: the service's item by the old identifier; `trovHas`: the
// service's item at the item's place; `binned`: what the bin holds for its
// path; `localSHA256`: the local file's digest when it was worth computing.
Answer answer(const std::optional<TrovItem>& trovKnows, const std::optional<TrovItem>& trovHas,
              const std::optional<BinnedItem>& binned, bool wantFolder, std::int64_t localSize,
              const std::optional<std::string>& localSHA256);

// Whether hashing the local file can change the answer: a binned file with
// an id, the same size and a digest to compare with.
bool bytesWorthChecking(const std::optional<BinnedItem>& binned, bool wantFolder,
                        std::int64_t localSize);

}  // namespace Reimport

// The folders a re-import left in the service's bin, by id, so that a
// later create inside one can make it again. Bounded, oldest first out by
// when an id was first remembered. Safe from any thread.
class BinnedEcho {
 public:
  explicit BinnedEcho(int keep);  // below 1 counts as 1

  void remember(std::int64_t id, const std::string& path);
  std::optional<std::string> path(std::int64_t id) const;
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::string> paths_;
  std::deque<std::int64_t> order_;  // oldest first
  const std::size_t keep_;
};

}  // namespace trov
