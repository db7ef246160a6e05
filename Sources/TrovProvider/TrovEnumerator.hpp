#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/ProviderTasks.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovProvider/ItemIdentity.hpp"
#include "TrovProvider/PageCache.hpp"

namespace trov {

// Lists one folder of the trov (or stands for the working set, which lists
// nothing) page by page, reports what changed under it since an anchor,
// and answers the current anchor. Every call returns at once and reports
// from a task of its own; anchors are kept per folder in the shared
// container (LastAnchor).
class TrovEnumerator final : public FileProviderEnumerator {
 public:
  using Shown = std::optional<std::set<std::string>>;

  // Where the enumerator finds time, pauses, its anchors and its log.
  struct Surroundings {
    const Clock* clock = &SystemClock::shared();
    Sleeper* sleeper = &SystemClock::shared();
    std::optional<std::filesystem::path> group;  // the shared container
    std::function<void(std::string_view)> note;  // the extensions' log, as "finder"

    // The system clock, the program's shared container and extensions.log.
    static Surroundings standard();
  };

  TrovEnumerator(std::shared_ptr<TrovAPI> api, ItemIdentity identity, std::int64_t container,
                 std::function<int()> level, std::int64_t pageSize, bool isWorkingSet,
                 std::function<Shown()> shown, std::function<bool()> jobNumbers,
                 std::shared_ptr<PageCache> cache, std::string connection,
                 Surroundings surroundings = Surroundings::standard());
  ~TrovEnumerator() override;

  // Cancels the latest listing or change task; earlier ones run on.
  void invalidate() override;
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                      FileProviderPage page) override;
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                        FileProviderSyncAnchor anchor) override;
  void currentSyncAnchor(
      std::function<void(std::optional<FileProviderSyncAnchor>)> completionHandler) override;

  // Waits until every task this enumerator started has reported.
  void waitUntilIdle() { tasks_.waitUntilIdle(); }

  static std::string cursor(const FileProviderPage& page);
  static FileProviderPage page(std::string_view cursor);
  static std::optional<std::string> anchorText(const FileProviderSyncAnchor& anchor);
  static FileProviderSyncAnchor anchor(std::string_view text);
  // With a root of 0 and a set of shown names, only items under a shown
  // top-level folder (and items with no path) are shown.
  static bool isShown(const TrovItem& item, std::int64_t rootID, const Shown& shown);

  struct Setup;

 private:
  // A stop source for the latest work, kept before the work starts so that
  // an invalidate() at any moment reaches it.
  std::stop_source replaceWork();

  const std::shared_ptr<const Setup> setup_;
  std::mutex mutex_;  // guards work_
  std::optional<std::stop_source> work_;
  ProviderTasks tasks_;  // last: stopped and joined before the rest goes
};

}  // namespace trov
