/*
 * Turns the provider extension's calls, which answer through completions and observers, into calls
 * that block until the answer is there. Each one hands over a callback that sets a OnceValue and
 * then waits on that value, so it does not matter on which thread the answer comes. A stop token
 * ends only the wait: the caller gets a cancelled error, or no anchor where an anchor was asked
 * for, and a later answer is dropped. Calls that enumerate get an enumerator first and invalidate
 * it when they are through.
 */
#include "ProviderCalls.hpp"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace trov {
namespace {

using Code = ProviderError::Code;

// Keeps the first value set; later ones are dropped. The waiter may free
// the object holding it (an observer) as soon as it wakes, while the
// thread that set the value is still on its way out of `set`: the value
// and its lock live in a state that `set` holds on to until it returns.
template <class Value>
class OnceValue {
 public:
  void set(Value value) {
    const auto state = state_;
    // Declared after `state`, so the mutex is unlocked before this thread lets go of what may be
    // the last hold on it.
    std::lock_guard lock(state->mutex);
    if (state->value) return;
    state->value = std::move(value);
    state->changed.notify_all();
  }
  // `stopped` when `stop` comes first: the call may still end later, and
  // its value is then dropped with the state.
  Value wait(std::stop_token stop, Value stopped) {
    const auto state = state_;
    std::unique_lock lock(state->mutex);
    // The result is whether a value is there, not whether a stop came: a value set before the stop
    // is noticed is still returned.
    if (!state->changed.wait(lock, stop, [&] { return state->value.has_value(); })) return stopped;
    // Moves the value out, so there can be one waiter only. The optional itself stays filled, and
    // a later set is still dropped.
    return std::move(*state->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<Value> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Gathers one page: items may come in several batches, and the page is handed to the waiter whole
// when the enumeration finishes or fails. A failed page still carries the items that came before
// its error.
class PageObserver final : public FileProviderEnumerationObserver {
 public:
  struct Page {
    FileProviderItems items;
    std::optional<FileProviderPage> next;
    std::optional<ProviderError> error;
  };
  void didEnumerateItems(FileProviderItems items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items) items_.push_back(std::move(item));
  }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> next) override {
    finish({{}, std::move(next), std::nullopt});
  }
  void finishEnumeratingWithError(ProviderError error) override {
    finish({{}, std::nullopt, std::move(error)});
  }
  std::optional<std::int64_t> suggestedPageSize() const override { return 500; }
  // When stopped, the answer is the cancelled error alone; items already gathered for this page
  // are not in it.
  Page wait(std::stop_token stop) {
    return done_.wait(stop, {{}, std::nullopt, ProviderError::cancelled()});
  }

 private:
  // The items are taken under the lock, but the value is set after it is released: the waiter may
  // free this observer, and its mutex, as soon as it wakes.
  void finish(Page page) {
    {
      std::lock_guard lock(mutex_);
      page.items = std::move(items_);
    }
    done_.set(std::move(page));
  }
  std::mutex mutex_;
  FileProviderItems items_;
  OnceValue<Page> done_;
};

// Gathers updated and deleted items over any number of batches, and hands them over as one value
// with the closing anchor or the error.
class ChangeObserver final : public FileProviderChangeObserver {
 public:
  void didUpdateItems(FileProviderItems items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items) changes_.updated.push_back(std::move(item));
  }
  void didDeleteItemsWithIdentifiers(std::vector<FileProviderItemIdentifier> ids) override {
    std::lock_guard lock(mutex_);
    for (auto& id : ids) changes_.deleted.push_back(std::move(id));
  }
  // The value is set outside the observer's lock: its waiter may free the
  // observer as soon as it is set.
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor,
                                              bool moreComing) override {
    done_.set(finished([&](ProviderCalls::Changes& changes) {
      changes.anchor = std::move(anchor);
      changes.moreComing = moreComing;
    }));
  }
  void finishEnumeratingWithError(ProviderError error) override {
    done_.set(finished([&](ProviderCalls::Changes& changes) { changes.error = std::move(error); }));
  }
  ProviderCalls::Changes wait(std::stop_token stop) {
    // Holds nothing but the error: updates and deletions gathered before the stop are left out,
    // and its anchor is not one to go on from.
    ProviderCalls::Changes stopped;
    stopped.error = ProviderError::cancelled();
    return done_.wait(stop, std::move(stopped));
  }

 private:
  // Adds the closing fields and copies the result under the lock. The lock is released on return,
  // so the callers set the value without it.
  template <class Fill>
  ProviderCalls::Changes finished(Fill&& fill) {
    std::lock_guard lock(mutex_);
    fill(changes_);
    return changes_;
  }
  std::mutex mutex_;
  ProviderCalls::Changes changes_;
  OnceValue<ProviderCalls::Changes> done_;
};

// An exception from the extension ends here: it is put in `error` and a null enumerator is
// returned, so callers leave before they wait for an answer. A ProviderError is kept as it is,
// anything else is wrapped.
std::shared_ptr<FileProviderEnumerator> enumeratorOf(FileProviderReplicatedExtension& extension,
                                                     const FileProviderItemIdentifier& container,
                                                     std::optional<ProviderError>& error) {
  try {
    return extension.enumerator(container, {});
  } catch (const ProviderError& e) {
    error = e;
  } catch (...) {
    error = ProviderError::bridge(std::current_exception());
  }
  return nullptr;
}

// Starts a call that answers with an item or an error, and waits for it. The fields and the flag
// that come with the answer are not passed on.
ProviderCalls::Changed waitForChange(const std::function<void(ChangeCompletion)>& call,
                                     std::stop_token stop) {
  // Shared with the completion, which may run after a stop has already ended this function.
  auto done = std::make_shared<OnceValue<ProviderCalls::Changed>>();
  call([done](FileProviderItemPtr item, FileProviderItemFields, bool,
              std::optional<ProviderError> error) {
    done->set({std::move(item), std::move(error)});
  });
  return done->wait(stop, {nullptr, ProviderError::cancelled()});
}

std::optional<ProviderError> waitForError(const std::function<void(ErrorCompletion)>& call,
                                          std::stop_token stop) {
  // Two optionals are nested here: the OnceValue's own tells whether the call has ended, the inner
  // one whether it failed. A success is thus a value that is set and holds no error.
  auto done = std::make_shared<OnceValue<std::optional<ProviderError>>>();
  call([done](std::optional<ProviderError> error) { done->set(std::move(error)); });
  return done->wait(stop, ProviderError::cancelled());
}

}  // namespace

// Gives the errno for an error by its domain first and its code second; whatever has no match
// becomes EIO.
int providerErrno(const ProviderError& error) {
  if (error.domain() == ProviderError::fileProviderDomain) {
    switch (static_cast<Code>(error.code())) {
      case Code::noSuchItem:
        return ENOENT;
      case Code::notAuthenticated:
        return EACCES;
      case Code::insufficientQuota:
        return EDQUOT;
      case Code::serverUnreachable:
        return EIO;
      case Code::syncAnchorExpired:
      case Code::cannotSynchronize:
        return EIO;
    }
    // Reached by a code that is none of the enum's values, since the cast above does not check it.
    return EIO;
  }
  if (error.domain() == ProviderError::cocoaDomain) {
    if (error.code() == ProviderError::userCancelled) return EINTR;
    if (error.code() == ProviderError::fileWriteInvalidFileName) return EINVAL;
    if (error.code() == 516) return EEXIST;
    if (error.code() == 4) return ENOENT;
  }
  // A posix code is passed through, so 28 stays 28. Zero or less falls to EIO, as a 0 would read
  // as success.
  if (error.domain() == ProviderError::posixDomain && error.code() > 0)
    return static_cast<int>(error.code());
  return EIO;
}

// Reads the container page after page until one names no next page or fails. The error does not
// clear the items: if two pages of 500 came and the third failed, the listing holds those 1000 and
// the error, so callers must look at `error` before taking it as complete.
ProviderCalls::Listing ProviderCalls::list(FileProviderReplicatedExtension& extension,
                                           const FileProviderItemIdentifier& container,
                                           std::stop_token stop) {
  Listing listing;
  const auto enumerator = enumeratorOf(extension, container, listing.error);
  if (!enumerator) return listing;
  auto page = FileProviderPage::initialPageSortedByName();
  for (;;) {
    // A new observer for each page, because a OnceValue takes a single answer.
    auto observer = std::make_shared<PageObserver>();
    enumerator->enumerateItems(observer, page);
    auto answer = observer->wait(stop);
    for (auto& item : answer.items) listing.items.push_back(std::move(item));
    if (answer.error) {
      listing.error = std::move(answer.error);
      break;
    }
    if (!answer.next) break;
    page = std::move(*answer.next);
  }
  enumerator->invalidate();
  return listing;
}

// Fetches one batch of changes after `anchor` and does not loop: when `moreComing` is set, the
// caller has to ask again from the anchor returned.
ProviderCalls::Changes ProviderCalls::changes(FileProviderReplicatedExtension& extension,
                                              const FileProviderItemIdentifier& container,
                                              const FileProviderSyncAnchor& anchor,
                                              std::stop_token stop) {
  Changes changes;
  const auto enumerator = enumeratorOf(extension, container, changes.error);
  if (!enumerator) return changes;
  auto observer = std::make_shared<ChangeObserver>();
  enumerator->enumerateChanges(observer, anchor);
  changes = observer->wait(stop);
  enumerator->invalidate();
  return changes;
}

// An empty result may mean that no enumerator could be had, that the wait was stopped or that the
// provider gave no anchor; the error itself is not passed on.
std::optional<FileProviderSyncAnchor> ProviderCalls::currentAnchor(
    FileProviderReplicatedExtension& extension, const FileProviderItemIdentifier& container,
    std::stop_token stop) {
  std::optional<ProviderError> error;
  const auto enumerator = enumeratorOf(extension, container, error);
  if (!enumerator) return std::nullopt;
  auto done = std::make_shared<OnceValue<std::optional<FileProviderSyncAnchor>>>();
  enumerator->currentSyncAnchor(
      [done](std::optional<FileProviderSyncAnchor> anchor) { done->set(std::move(anchor)); });
  auto anchor = done->wait(stop, std::nullopt);
  enumerator->invalidate();
  return anchor;
}

// Looks up one item by its identifier; a stop gives a null item with the cancelled error.
ProviderCalls::Changed ProviderCalls::item(FileProviderReplicatedExtension& extension,
                                           const FileProviderItemIdentifier& identifier,
                                           std::stop_token stop) {
  auto done = std::make_shared<OnceValue<Changed>>();
  extension.item(identifier, {},
                 [done](FileProviderItemPtr item, std::optional<ProviderError> error) {
                   done->set({std::move(item), std::move(error)});
                 });
  return done->wait(stop, {nullptr, ProviderError::cancelled()});
}

// Downloads an item's contents and reports progress meanwhile. `progressed` is called from this
// thread and from whichever thread moves the progress on, possibly at the same time, so it must
// bear both.
ProviderCalls::Fetched ProviderCalls::fetch(FileProviderReplicatedExtension& extension,
                                            const FileProviderItemIdentifier& identifier,
                                            const std::optional<FileProviderItemVersion>& version,
                                            std::function<void(const Progress&)> progressed,
                                            std::stop_token stop) {
  auto done = std::make_shared<OnceValue<Fetched>>();
  const auto progress =
      extension.fetchContents(identifier, version, {},
                              [done](std::optional<std::filesystem::path> contents,
                                     FileProviderItemPtr item, std::optional<ProviderError> error) {
                                done->set({std::move(contents), std::move(item), std::move(error)});
                              });
  Progress::Observation watching;
  // Observing starts before the first report below, so no step between the two is missed; the same
  // state may be reported twice. The observer holds the progress weakly, so it does not keep it
  // alive.
  if (progress && progressed) {
    // A call under way on the download's thread may end after this one
    // returns: the observer holds its own copy of `progressed`.
    watching =
        progress->observe([weak = std::weak_ptr<const Progress>(progress), progressed](double) {
          if (const auto now = weak.lock()) progressed(*now);
        });
    progressed(*progress);  // what came before the observer did
  }
  auto fetched = done->wait(stop, {std::nullopt, nullptr, ProviderError::cancelled()});
  // The result is already in hand, whether fetched or cancelled; from here on no new reports are
  // wanted.
  watching.stop();
  return fetched;
}

// Names the fields the template fills: always the name and the parent, and the contents only when
// a path is given.
ProviderCalls::Changed ProviderCalls::create(FileProviderReplicatedExtension& extension,
                                             const FileProviderItem& itemTemplate,
                                             std::optional<std::filesystem::path> contents,
                                             FileProviderCreateItemOptions options,
                                             std::stop_token stop) {
  return waitForChange(
      [&](ChangeCompletion completion) {
        extension.createItem(
            itemTemplate,
            FileProviderItemFields::filename | FileProviderItemFields::parentItemIdentifier |
                (contents ? FileProviderItemFields::contents : FileProviderItemFields::none),
            contents, options, {}, std::move(completion));
      },
      stop);
}

// Sends the item's own version as the one the change is based on, or a default-made one when the
// item has none. `fields` is passed on as given, so the caller must include the contents field
// when it gives a path.
ProviderCalls::Changed ProviderCalls::modify(FileProviderReplicatedExtension& extension,
                                             const FileProviderItem& item,
                                             FileProviderItemFields fields,
                                             std::optional<std::filesystem::path> contents,
                                             FileProviderModifyItemOptions options,
                                             std::stop_token stop) {
  return waitForChange(
      [&](ChangeCompletion completion) {
        extension.modifyItem(item, item.itemVersion().value_or(FileProviderItemVersion{}), fields,
                             contents, options, {}, std::move(completion));
      },
      stop);
}

// Returns no error on success. Without `recursive` the extension is given no delete option at all.
std::optional<ProviderError> ProviderCalls::remove(FileProviderReplicatedExtension& extension,
                                                   const FileProviderItemIdentifier& identifier,
                                                   const FileProviderItemVersion& version,
                                                   bool recursive, std::stop_token stop) {
  return waitForError(
      [&](ErrorCompletion completion) {
        extension.deleteItem(identifier, version,
                             recursive ? FileProviderDeleteItemOptions::recursive
                                       : FileProviderDeleteItemOptions::none,
                             {}, std::move(completion));
      },
      stop);
}

// Takes no stop token and waits on an empty one, which can never be stopped: it returns only when
// the action calls its completion.
std::optional<ProviderError> ProviderCalls::perform(
    FileProviderCustomAction& actions, const std::string& action,
    const std::vector<FileProviderItemIdentifier>& items) {
  return waitForError(
      [&](ErrorCompletion completion) {
        actions.performAction(action, items, std::move(completion));
      },
      {});
}

}  // namespace trov
