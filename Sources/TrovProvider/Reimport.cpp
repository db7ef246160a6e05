/*
 * Decides what becomes of an item created again, and remembers binned folders' paths by id.
 * bytesWorthChecking tells a caller whether to compute the digest that answer then compares.
 * BinnedEcho keeps a map for lookup and a queue for age, both changed under one mutex so they hold
 * the same ids.
 */
#include "TrovProvider/Reimport.hpp"

#include <algorithm>

namespace trov {
namespace Reimport {

Answer answer(const std::optional<TrovItem>& trovKnows, const std::optional<TrovItem>& trovHas,
              const std::optional<BinnedItem>& binned, bool wantFolder, std::int64_t localSize,
              const std::optional<std::string>& localSHA256) {
  // A live item outranks the bin, but only when it is of the wanted sort: a file does not stand in
  // for a folder.
  if (trovKnows && trovKnows->isDir == wantFolder) return Answer::handBack();
  if (trovHas && trovHas->isDir == wantFolder) return Answer::handBack();
  if (!binned || !binned->id) return Answer::putItInTheTrov();
  if (binned->isDir != wantFolder) return Answer::putItInTheTrov();
  if (wantFolder) return Answer::backToDeleted(*binned->id);
  // A file must match in size and digest; without a local digest it is created anew.
  if (binned->size == localSize && !binned->sha256.empty() && localSHA256 &&
      *localSHA256 == binned->sha256)
    return Answer::backToDeleted(*binned->id);
  return Answer::putItInTheTrov();
}

bool bytesWorthChecking(const std::optional<BinnedItem>& binned, bool wantFolder,
                        std::int64_t localSize) {
  return binned && binned->id && !wantFolder && !binned->isDir && binned->size == localSize &&
         !binned->sha256.empty();
}

}  // namespace Reimport

BinnedEcho::BinnedEcho(int keep) : keep_(static_cast<std::size_t>(std::max(keep, 1))) {}

void BinnedEcho::remember(std::int64_t id, const std::string& path) {
  std::lock_guard lock(mutex_);
  // A known id gets its new path but keeps its age. With room for 2, remembering 1, 2, 1, 3 drops
  // 1.
  if (!paths_.count(id)) order_.push_back(id);
  paths_[id] = path;
  while (order_.size() > keep_) {
    paths_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> BinnedEcho::path(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

std::size_t BinnedEcho::count() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

}  // namespace trov
