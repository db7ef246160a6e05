/*
 * Keeps one page per folder under a mutex: put replaces an earlier page, and take moves it out.
 */
#include "TrovProvider/PageCache.hpp"

#include <utility>

namespace trov {

void PageCache::put(TrovPage page, std::int64_t folder, Date at) {
  std::lock_guard lock(mutex_);
  pages_.insert_or_assign(folder, Entry{std::move(page), at});
}

std::optional<TrovPage> PageCache::take(std::int64_t folder, Date now) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(folder);
  if (it == pages_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  pages_.erase(it);
  // The entry is already erased, so a page found too old is dropped for good.
  if (Seconds(now - entry.at).count() >= maxAge_) return std::nullopt;
  return std::move(entry.page);
}

}  // namespace trov
