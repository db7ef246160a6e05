#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/Clock.hpp"
#include "TrovCore/Service/TrovItem.hpp"

namespace trov {

// First pages of child folders that the service sent along with a
// listing, so that opening such a folder a moment later costs no request.
// Each page is handed out once. Safe from any thread.
class PageCache {
 public:
  explicit PageCache(double maxAgeSeconds) : maxAge_(maxAgeSeconds) {}

  void put(TrovPage page, std::int64_t folder, Date at);
  // Removes the folder's page and returns it when it is younger than the
  // maximum age (a page stamped in the future counts as fresh).
  std::optional<TrovPage> take(std::int64_t folder, Date now);

 private:
  struct Entry {
    TrovPage page;
    Date at;
  };

  std::mutex mutex_;
  std::map<std::int64_t, Entry> pages_;
  const double maxAge_;
};

}  // namespace trov
