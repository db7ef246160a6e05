/*
 * Serves one folder to the file manager by turning TrovAPI pages and change lists into provider
 * items. Each request starts a task that holds a shared, constant Setup, and the listing and
 * change requests first decode the caller's opaque bytes into a cursor or an anchor. Those two
 * tasks gather their whole result before telling the observer anything, so a failed fetch reports
 * an error and no partial list. A feed cursor goes both to the host and to LastAnchor, and either
 * copy can be where the next change request starts.
 */
#include "TrovProvider/TrovEnumerator.hpp"

#include "Platform/Text.hpp"
#include "TrovCore/Model/ExtensionLog.hpp"
#include "TrovCore/Model/LastAnchor.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovProvider/LocalNames.hpp"
#include "TrovProvider/Patience.hpp"
#include "TrovProvider/TrovProviderItem.hpp"

namespace trov {

// Shared by the running tasks and never changed after construction, so reading it needs no lock.
// The level, the shown names and the job numbers are functions, asked while a task runs, so a
// setting changed since construction still counts.
struct TrovEnumerator::Setup {
  std::shared_ptr<TrovAPI> api;
  ItemIdentity identity;
  std::int64_t container;
  std::function<int()> level;
  std::int64_t pageSize;
  bool isWorkingSet;
  std::function<Shown()> shown;
  std::function<bool()> jobNumbers;
  std::shared_ptr<PageCache> cache;
  std::string connection;
  Surroundings around;

  std::string key() const { return LastAnchor::key(connection, identity.rootID, container); }
  void note(std::string_view text) const {
    if (around.note) around.note(text);
  }
  // The caller passes the level so that one batch is built at a single level; jobNumbers() is
  // asked again for each item.
  std::shared_ptr<const FileProviderItem> item(const TrovItem& trov, int levelNow) const {
    return std::make_shared<TrovProviderItem>(trov, identity, levelNow, jobNumbers());
  }
};

namespace {

// Handed to LastAnchor::startFor() with the current time when there is no real anchor to go on
// from.
constexpr double kLookingBack = 600;

// Tells a feed that turns down the request itself from a passing failure. A 404 makes the host
// start afresh, while a 500 or an error of another kind goes out as an ordinary error.
bool isFeedRefusal(const TrovAPIError& e) {
  return e.kind() == TrovAPIError::Kind::server &&
         (e.status() == 400 || e.status() == 404 || e.status() == 405);
}

}  // namespace

TrovEnumerator::Surroundings TrovEnumerator::Surroundings::standard() {
  Surroundings s;
  s.group = SharedStore::folder();
  s.note = [](std::string_view text) { ExtensionLog::note("finder", text); };
  return s;
}

TrovEnumerator::TrovEnumerator(std::shared_ptr<TrovAPI> api, ItemIdentity identity,
                               std::int64_t container, std::function<int()> level,
                               std::int64_t pageSize, bool isWorkingSet,
                               std::function<Shown()> shown, std::function<bool()> jobNumbers,
                               std::shared_ptr<PageCache> cache, std::string connection,
                               Surroundings surroundings)
    : setup_(std::make_shared<const Setup>(
          Setup{std::move(api), identity, container, std::move(level), pageSize, isWorkingSet,
                std::move(shown), std::move(jobNumbers), std::move(cache), std::move(connection),
                std::move(surroundings)})) {}

TrovEnumerator::~TrovEnumerator() = default;

std::stop_source TrovEnumerator::replaceWork() {
  // Copies of a stop source share one stop state, so a request_stop() on the kept copy reaches the
  // task that gets the returned one.
  std::stop_source work;
  std::lock_guard lock(mutex_);
  work_ = work;  // the task it replaces runs on
  return work;
}

void TrovEnumerator::invalidate() {
  std::lock_guard lock(mutex_);
  if (work_) work_->request_stop();
  work_.reset();
}

std::string TrovEnumerator::cursor(const FileProviderPage& page) {
  // Bytes that are not UTF-8 count as the first page, so an unreadable page token restarts the
  // listing instead of failing it.
  if (page.isInitial() || !isValidUtf8(page.bytes())) return {};
  return page.bytes();
}

FileProviderPage TrovEnumerator::page(std::string_view cursor) {
  return FileProviderPage(std::string(cursor));
}

std::optional<std::string> TrovEnumerator::anchorText(const FileProviderSyncAnchor& anchor) {
  // No text means no anchor at all, which enumerateChanges() treats differently from a pending
  // one.
  if (anchor.bytes.empty() || !isValidUtf8(anchor.bytes)) return std::nullopt;
  return anchor.bytes;
}

FileProviderSyncAnchor TrovEnumerator::anchor(std::string_view text) {
  return FileProviderSyncAnchor{std::string(text)};
}

bool TrovEnumerator::isShown(const TrovItem& item, std::int64_t rootID, const Shown& shown) {
  if (rootID != 0 || !shown) return true;
  // Only the first path component counts. With {"Jobs"} shown, "Jobs/12/a.pdf" passes and
  // "Old/b.pdf" does not. An empty set hides every item that has a path, whereas no set at all
  // hides nothing.
  const auto parts = pathComponents(item.path);
  if (parts.empty()) return true;
  for (const std::string& name : *shown)
    if (isSameName(name, parts.front())) return true;
  return false;
}

void TrovEnumerator::enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                                    FileProviderPage startingAt) {
  const auto& s = *setup_;
  if (s.isWorkingSet) {
    // The working set is never listed; its changes come through the feed.
    observer->finishEnumeratingUpToPage(std::nullopt);
    // Returns before replaceWork(), so the latest task stays the one that invalidate() would stop.
    return;
  }
  const std::string cursorText = cursor(startingAt);
  // The observer's suggestion wins over the configured page size. A suggestion of 0 or less is
  // raised to 1 when the request is made.
  const std::int64_t limit = observer->suggestedPageSize().value_or(s.pageSize);
  tasks_.start(
      [setup = setup_, observer, cursorText, limit](std::stop_token stop) {
        const auto& s = *setup;
        FileProviderItems items;
        std::optional<TrovPage> page;
        try {
          // Only a first page can come from the cache; a later cursor goes to the service.
          if (cursorText.empty() && s.cache)
            page = s.cache->take(s.container, s.around.clock->now());
          if (!page) {
            page = s.api->children(s.container, cursorText, std::max<std::int64_t>(limit, 1),
                                   s.cache != nullptr, stop);
            // Pages of child folders that came along are stored under their own ids, where a later
            // first-page request for that folder looks first.
            if (s.cache)
              for (auto& [childID, childPage] : page->ahead)
                s.cache->put(childPage, childID, s.around.clock->now());
          }
          // Read once per page and after the fetch, so every item on the page is judged by the
          // same settings.
          const int levelNow = s.level();
          const Shown shown = s.shown();
          for (const TrovItem& item : page->items)
            if (isShown(item, s.identity.rootID, shown)) items.push_back(s.item(item, levelNow));
        } catch (...) {
          observer->finishEnumeratingWithError(providerError(std::current_exception()));
          return;
        }
        observer->didEnumerateItems(std::move(items));
        // Whether to go on depends on the service's answer, not on the filtered list: a page whose
        // items were all hidden must still lead to the next one.
        observer->finishEnumeratingUpToPage(
            page->more ? std::optional(TrovEnumerator::page(page->cursor)) : std::nullopt);
      },
      replaceWork());
}

void TrovEnumerator::enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                      FileProviderSyncAnchor from) {
  const auto& s = *setup_;
  const auto text = anchorText(from);
  const std::string key = s.key();
  std::string since;
  // isPending() has to answer false when there is no text, because this branch dereferences it.
  if (LastAnchor::isPending(text)) {
    since = LastAnchor::startFor(*text, kLookingBack, s.around.clock->now());
    s.note("this computer has no place in the feed yet; catching up from " + since);
  } else if (!text) {
    // The host has lost its place, so the anchor last kept for this folder is tried first. Only
    // without one does the catch-up start as if a placeholder had been made now.
    since = LastAnchor::last(key, s.around.group)
                .value_or(
                    LastAnchor::startFor(LastAnchor::pending, kLookingBack, s.around.clock->now()));
    s.note("the file manager has no place in the change feed; catching up from " + since);
  } else {
    since = *text;
  }
  tasks_.start(
      [setup = setup_, observer, since, key](std::stop_token stop) {
        const auto& s = *setup;
        TrovChanges changes;
        FileProviderItems updated;
        std::vector<FileProviderItemIdentifier> deleted;
        try {
          try {
            changes = s.api->changes(s.container, since, s.pageSize, stop);
          } catch (const TrovAPIError& e) {
            // Rethrown errors leave the inner try and reach the outer handler, which reports them
            // through providerError().
            if (!isFeedRefusal(e)) throw;
            // The feed will not go on from here, and asking again would meet the
            // same refusal: the host lists the folder afresh and takes a new anchor.
            s.note(
                "too far behind to catch up change by change; listing the folder again from "
                "scratch");
            observer->finishEnumeratingWithError(
                ProviderError::fileProvider(ProviderError::Code::syncAnchorExpired));
            return;
          }
          const int levelNow = s.level();
          const Shown shown = s.shown();
          for (std::int64_t id : changes.gone) deleted.push_back(s.identity.identifier(id));
          for (const TrovItem& item : changes.changed) {
            if (isShown(item, s.identity.rootID, shown))
              updated.push_back(s.item(item, levelNow));
            else  // it may have been shown before: it must not stay with stale facts
              deleted.push_back(s.identity.identifier(item.id));
          }
        } catch (...) {
          observer->finishEnumeratingWithError(providerError(std::current_exception()));
          return;
        }
        if (!updated.empty()) observer->didUpdateItems(std::move(updated));
        if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
        // Kept only after the changes were handed over. A failed or refused fetch has returned by
        // now and leaves the kept anchor as it was.
        LastAnchor::keep(changes.cursor, key, s.around.group);
        observer->finishEnumeratingChangesUpToSyncAnchor(anchor(changes.cursor), changes.more);
      },
      replaceWork());
}

void TrovEnumerator::currentSyncAnchor(
    std::function<void(std::optional<FileProviderSyncAnchor>)> completionHandler) {
  // Not the latest work: invalidate() leaves it to answer.
  tasks_.start([setup = setup_, completionHandler](std::stop_token stop) {
    const auto& s = *setup;
    const std::string key = s.key();
    std::optional<std::string> trovSaid;
    try {
      // With no starting point and a page size of 1, the request is made only for the feed's
      // cursor; the items in the answer are ignored.
      trovSaid =
          Patience::run([&] { return s.api->changes(s.container, std::nullopt, 1, stop).cursor; },
                        stop, *s.around.sleeper);
    } catch (...) {
      // No answer: the anchor last kept, or a placeholder made now.
    }
    completionHandler(
        anchor(LastAnchor::answer(trovSaid, key, s.around.group, s.around.clock->now())));
  });
}

}  // namespace trov
