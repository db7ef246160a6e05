/*
 * Drives a file provider from a test and turns its asynchronous callbacks into plain return
 * values. A call first registers a Once through expect(), then hands the provider an observer or
 * completion that writes a journal line and sets that Once; the caller waits on it up to the
 * guard. Observers collect items batch by batch in Gathering and deliver the whole result at the
 * finish. Callbacks may come on other threads, so one mutex guards journal and checks. The
 * destructor waits again for each registered Once, so a started call nobody waited for is checked
 * too.
 */
#include "Support/FileProviderHost.hpp"

#include <utility>

namespace trov::test {

std::string describe(const ProviderError& error) {
  return error.domain() + " " + std::to_string(error.code());
}

// No error reads as "done", so a journal line shows success and failure in the same place: "create
// done 17" is "create", this word and idOf().
std::string describe(const std::optional<ProviderError>& error) {
  return error ? describe(*error) : std::string("done");
}

namespace {

// Each id brings its own leading space, so the result can follow a call's name directly: ids 17
// and 18 give " 17 18", no items an empty string. Items must not be null.
std::string idsOf(const FileProviderItems& items) {
  std::string out;
  for (const auto& item : items) out += " " + item->itemIdentifier().rawValue();
  return out;
}

std::string idOf(const FileProviderItemPtr& item) {
  return item ? " " + item->itemIdentifier().rawValue() : std::string();
}

// What one observer gathers until its one finish, which must come last.
template <class Result>
class Gathering {
 protected:
  Gathering(FileProviderHost& host, std::shared_ptr<Once<Result>> once)
      : host_(host), once_(std::move(once)) {}

  // Adds to the result; `what` names the call for the failure it makes
  // when it comes after the finish.
  template <class Edit>
  void add(const char* what, Edit edit) {
    std::lock_guard lock(mutex_);
    // A late call is reported but still edits result_. That changes nothing for the waiter, since
    // finish() has already handed over a copy.
    if (once_->arrived()) ADD_FAILURE() << what << " after the finish";
    edit(result_);
  }
  template <class Edit>
  void finish(Edit edit) {
    Result done;
    {
      std::lock_guard lock(mutex_);
      edit(result_);
      done = result_;
    }
    // Set outside the lock, so mutex_ isn't held while the waiter wakes. A second finish gets here
    // too; Once::set() then fails the test and keeps the first result.
    once_->set(std::move(done));
  }

  FileProviderHost& host_;

 private:
  std::shared_ptr<Once<Result>> once_;
  std::mutex mutex_;
  Result result_;
};

// Turns one enumerateItems call into a Listing. Gathering is a private base, so the provider sees
// just the observer interface. Each callback notes its line first, because the edits move the
// items, page or error away.
class ListingObserver final : public FileProviderEnumerationObserver,
                              Gathering<FileProviderHost::Listing> {
 public:
  ListingObserver(FileProviderHost& host, std::shared_ptr<Once<FileProviderHost::Listing>> once,
                  std::optional<std::int64_t> suggested)
      : Gathering(host, std::move(once)), suggested_(suggested) {}

  void didEnumerateItems(FileProviderItems items) override {
    host_.note("didEnumerateItems" + idsOf(items));
    add("didEnumerateItems", [&](auto& l) {
      for (auto& item : items) l.items.push_back(std::move(item));
    });
  }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> next) override {
    host_.note("finishEnumeratingUpToPage " +
               (next ? (next->isInitial() ? std::string("initial") : next->bytes()) : "none"));
    finish([&](auto& l) { l.nextPage = std::move(next); });
  }
  // Items gathered before the error stay in the listing beside it.
  void finishEnumeratingWithError(ProviderError error) override {
    host_.note("finishEnumeratingWithError " + describe(error));
    finish([&](auto& l) { l.error = std::move(error); });
  }
  std::optional<std::int64_t> suggestedPageSize() const override { return suggested_; }

 private:
  std::optional<std::int64_t> suggested_;
};

// Gathers one batch of changes as ListingObserver does a page. Updates and deletes go to separate
// lists, so their order relative to each other survives only in the journal.
class ChangeObserver final : public FileProviderChangeObserver,
                             Gathering<FileProviderHost::Changes> {
 public:
  ChangeObserver(FileProviderHost& host, std::shared_ptr<Once<FileProviderHost::Changes>> once)
      : Gathering(host, std::move(once)) {}

  void didUpdateItems(FileProviderItems items) override {
    host_.note("didUpdateItems" + idsOf(items));
    add("didUpdateItems", [&](auto& c) {
      for (auto& item : items) c.updated.push_back(std::move(item));
    });
  }
  void didDeleteItemsWithIdentifiers(std::vector<FileProviderItemIdentifier> ids) override {
    std::string line = "didDeleteItemsWithIdentifiers";
    for (const auto& id : ids) line += " " + id.rawValue();
    host_.note(line);
    add("didDeleteItemsWithIdentifiers", [&](auto& c) {
      for (auto& id : ids) c.deleted.push_back(std::move(id));
    });
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor,
                                              bool moreComing) override {
    // An anchor of bytes "41" with more to come gives "finishEnumeratingChangesUpToSyncAnchor 41
    // more"; without more, the line ends at the bytes.
    host_.note("finishEnumeratingChangesUpToSyncAnchor " + anchor.bytes +
               (moreComing ? " more" : ""));
    finish([&](auto& c) {
      c.anchor = std::move(anchor);
      c.moreComing = moreComing;
    });
  }
  void finishEnumeratingWithError(ProviderError error) override {
    host_.note("finishEnumeratingWithError " + describe(error));
    finish([&](auto& c) { c.error = std::move(error); });
  }
};

}  // namespace

// Keeps pointers, so the extension and the actions must outlive the calls made here. With null
// actions, perform() fails the test.
FileProviderHost::FileProviderHost(FileProviderReplicatedExtension& extension,
                                   FileProviderCustomAction* actions, std::chrono::seconds guard)
    : extension_(&extension), actions_(actions), guard_(guard) {}

// Leaves both pointers null: calls through provider() fail the test, while those taking an
// enumerator directly work as usual.
FileProviderHost::FileProviderHost() = default;

namespace {

// Without a provider the host only drives the enumerators a test hands it.
class NoProvider final : public FileProviderReplicatedExtension {
 public:
  void invalidate() override {}
  std::shared_ptr<Progress> item(const FileProviderItemIdentifier&, const FileProviderRequest&,
                                 ItemCompletion done) override {
    // Answers before returning, which the host allows for: the completion sets the Once, and the
    // later wait returns at once.
    done(nullptr, ProviderError::fileProvider(ProviderError::Code::noSuchItem));
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> fetchContents(const FileProviderItemIdentifier&,
                                          const std::optional<FileProviderItemVersion>&,
                                          const FileProviderRequest&,
                                          FetchCompletion done) override {
    done(std::nullopt, nullptr, ProviderError::fileProvider(ProviderError::Code::noSuchItem));
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<FileProviderEnumerator> enumerator(const FileProviderItemIdentifier&,
                                                     const FileProviderRequest&) override {
    // Thrown, since this call has no completion; FileProviderHost::enumerator() catches it, notes
    // it and returns null.
    throw ProviderError::fileProvider(ProviderError::Code::noSuchItem);
  }
  std::shared_ptr<Progress> createItem(const FileProviderItem&, FileProviderItemFields,
                                       std::optional<std::filesystem::path>,
                                       FileProviderCreateItemOptions, const FileProviderRequest&,
                                       ChangeCompletion done) override {
    done(nullptr, FileProviderItemFields::none, false,
         ProviderError::fileProvider(ProviderError::Code::noSuchItem));
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> modifyItem(const FileProviderItem&, const FileProviderItemVersion&,
                                       FileProviderItemFields, std::optional<std::filesystem::path>,
                                       FileProviderModifyItemOptions, const FileProviderRequest&,
                                       ChangeCompletion done) override {
    done(nullptr, FileProviderItemFields::none, false,
         ProviderError::fileProvider(ProviderError::Code::noSuchItem));
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> deleteItem(const FileProviderItemIdentifier&,
                                       const FileProviderItemVersion&,
                                       FileProviderDeleteItemOptions, const FileProviderRequest&,
                                       ErrorCompletion done) override {
    done(ProviderError::fileProvider(ProviderError::Code::noSuchItem));
    return std::make_shared<Progress>(1);
  }
};

}  // namespace

// Falls back to NoProvider after recording the failure, because ADD_FAILURE doesn't stop the test
// and the caller needs an object to call. Its immediate noSuchItem answers spare the caller the
// guard's wait.
FileProviderReplicatedExtension& FileProviderHost::provider() {
  static NoProvider none;
  if (!extension_) ADD_FAILURE() << "this host has no provider to ask";
  return extension_ ? *extension_ : none;
}

// Waits for the registered calls one after another, so with the default guard three that never
// answer can take up to 90 seconds.
FileProviderHost::~FileProviderHost() {
  std::vector<std::function<void()>> checks;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock, then run without it: a completion still on its way calls note(),
    // which needs mutex_, before it sets its Once. With the lock held here it would block, and the
    // check would time out.
    checks.swap(checks_);
  }
  for (auto& check : checks) check();
}

// Must come before the provider's call, whose callback sets the Once returned here. The check
// shares that Once: at destruction an answered one returns at once, and one already reported
// missing waits again without a second failure.
template <class Answer>
std::shared_ptr<Once<Answer>> FileProviderHost::expect(std::string label) {
  auto once = std::make_shared<Once<Answer>>(std::move(label));
  std::lock_guard lock(mutex_);
  checks_.push_back([once, guard = guard_] { once->wait(guard); });
  return once;
}

// Callbacks note their line before setting the Once, so when a wait succeeds, the call's line is
// already in the journal.
void FileProviderHost::note(std::string line) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(line));
}

std::vector<std::string> FileProviderHost::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

// Returns null when the provider throws a ProviderError, which is noted and, if `error` isn't
// null, stored there. Other exceptions pass through to the test.
std::shared_ptr<FileProviderEnumerator> FileProviderHost::enumerator(
    const FileProviderItemIdentifier& container, std::optional<ProviderError>* error) {
  try {
    return provider().enumerator(container, FileProviderRequest{});
  } catch (const ProviderError& e) {
    note("enumerator " + describe(e));
    if (error) *error = e;
  }
  return nullptr;
}

// A finish that never comes yields an empty Listing with no error and no next page, beside the
// failure wait() recorded. `pages` is 1 either way, as it counts pages asked for.
FileProviderHost::Listing FileProviderHost::page(FileProviderEnumerator& enumerator,
                                                 FileProviderPage from,
                                                 std::optional<std::int64_t> suggestedPageSize) {
  auto once = expect<Listing>("a page's finish");
  enumerator.enumerateItems(std::make_shared<ListingObserver>(*this, once, suggestedPageSize),
                            std::move(from));
  Listing listing = once->wait(guard_).value_or(Listing{});
  listing.pages = 1;
  return listing;
}

// Uses one enumerator for all pages and joins their items in order. Finishes giving a next page, a
// next page and none make `pages` 3. If the second page fails instead, `pages` is 2, the items so
// far are kept and `error` is set. The result's own nextPage stays empty.
FileProviderHost::Listing FileProviderHost::list(const FileProviderItemIdentifier& container,
                                                 FileProviderPage from,
                                                 std::optional<std::int64_t> suggestedPageSize) {
  Listing all;
  auto enumerating = enumerator(container, &all.error);
  if (!enumerating) return all;
  std::optional<FileProviderPage> next = std::move(from);
  while (next) {
    Listing one = page(*enumerating, std::move(*next), suggestedPageSize);
    ++all.pages;
    for (auto& item : one.items) all.items.push_back(std::move(item));
    all.error = one.error;
    // An error ends the loop, and so does a page that timed out, since its Listing has no next
    // page.
    next = one.error ? std::nullopt : one.nextPage;
  }
  enumerating->invalidate();
  return all;
}

FileProviderHost::Changes FileProviderHost::changes(FileProviderEnumerator& enumerator,
                                                    FileProviderSyncAnchor from) {
  auto once = expect<Changes>("a change batch's finish");
  enumerator.enumerateChanges(std::make_shared<ChangeObserver>(*this, once), std::move(from));
  return once->wait(guard_).value_or(Changes{});
}

FileProviderHost::Changes FileProviderHost::changes(const FileProviderItemIdentifier& container,
                                                    FileProviderSyncAnchor from) {
  Changes none;
  auto enumerating = enumerator(container, &none.error);
  if (!enumerating) return none;
  Changes batch = changes(*enumerating, std::move(from));
  enumerating->invalidate();
  return batch;
}

// Starts each batch at the anchor the last one ended with. From anchor A, a batch ending at B with
// more to come is followed by one from B; if that ends at C with no more, the result holds both
// batches' items and anchor C.
FileProviderHost::Changes FileProviderHost::changesUntilCaughtUp(
    const FileProviderItemIdentifier& container, FileProviderSyncAnchor from) {
  Changes all;
  auto enumerating = enumerator(container, &all.error);
  if (!enumerating) return all;
  for (;;) {
    Changes batch = changes(*enumerating, from);
    for (auto& item : batch.updated) all.updated.push_back(std::move(item));
    for (auto& id : batch.deleted) all.deleted.push_back(std::move(id));
    // These take the latest batch's values, so after a failed batch the anchor is empty even if
    // earlier batches had one; the items gathered so far stay.
    all.error = batch.error;
    all.anchor = batch.anchor;
    all.moreComing = batch.moreComing;
    if (batch.error || !batch.moreComing || !batch.anchor) break;
    from = *batch.anchor;
  }
  enumerating->invalidate();
  return all;
}

// The Once holds an optional itself, so an answer of none counts as an answer. Both that and a
// timeout return none, but only the timeout fails the test.
std::optional<FileProviderSyncAnchor> FileProviderHost::currentAnchor(
    FileProviderEnumerator& enumerator) {
  auto once = expect<std::optional<FileProviderSyncAnchor>>("currentSyncAnchor's completion");
  enumerator.currentSyncAnchor([this, once](std::optional<FileProviderSyncAnchor> anchor) {
    note("currentSyncAnchor " + (anchor ? anchor->bytes : std::string("none")));
    once->set(std::move(anchor));
  });
  return once->wait(guard_).value_or(std::nullopt);
}

std::optional<FileProviderSyncAnchor> FileProviderHost::currentAnchor(
    const FileProviderItemIdentifier& container) {
  // The error isn't asked for, so a refused enumerator returns none and its reason shows just in
  // the journal.
  auto enumerating = enumerator(container);
  if (!enumerating) return std::nullopt;
  auto anchor = currentAnchor(*enumerating);
  enumerating->invalidate();
  return anchor;
}

// The completion stores a null progress because it may run before the provider's call has returned
// one; the field is filled after the wait. The other answers that carry a progress are filled the
// same way.
FileProviderHost::ItemAnswer FileProviderHost::item(const FileProviderItemIdentifier& identifier) {
  auto once = expect<ItemAnswer>("item's completion");
  auto progress =
      provider().item(identifier, FileProviderRequest{},
                      [this, once](FileProviderItemPtr item, std::optional<ProviderError> error) {
                        note("item " + describe(error) + idOf(item));
                        once->set(ItemAnswer{std::move(item), std::move(error), nullptr});
                      });
  ItemAnswer answer = once->wait(guard_).value_or(ItemAnswer{});
  answer.progress = progress;
  return answer;
}

FileProviderHost::FetchAnswer FileProviderHost::fetch(
    const FileProviderItemIdentifier& identifier, std::optional<FileProviderItemVersion> version) {
  auto once = expect<FetchAnswer>("fetchContents' completion");
  auto progress = provider().fetchContents(
      identifier, version, FileProviderRequest{},
      [this, once](std::optional<std::filesystem::path> contents, FileProviderItemPtr item,
                   std::optional<ProviderError> error) {
        note("fetchContents " + describe(error) + idOf(item));
        once->set(FetchAnswer{std::move(contents), std::move(item), std::move(error), nullptr});
      });
  FetchAnswer answer = once->wait(guard_).value_or(FetchAnswer{});
  answer.progress = progress;
  return answer;
}

namespace {

// Makes the completion for createItem and modifyItem, with `what` as the first word of the journal
// line. It holds the host by reference; the host's destructor waits up to the guard for it to run.
ChangeCompletion changeCompletion(FileProviderHost& host, std::string what,
                                  std::shared_ptr<Once<FileProviderHost::ChangeAnswer>> once) {
  return [&host, what = std::move(what), once](FileProviderItemPtr item,
                                               FileProviderItemFields pending, bool fetchAgain,
                                               std::optional<ProviderError> error) {
    host.note(what + " " + describe(error) + idOf(item));
    once->set(FileProviderHost::ChangeAnswer{std::move(item), pending, fetchAgain, std::move(error),
                                             nullptr});
  };
}

}  // namespace

// Returns as soon as the provider's call does, so a test can act while the creation is under way.
// The Pending shares its Once with the host's check, so one that is dropped without a wait is
// still checked.
FileProviderHost::Pending<FileProviderHost::ChangeAnswer> FileProviderHost::startCreate(
    const FileProviderItem& itemTemplate, std::optional<std::filesystem::path> contents,
    FileProviderCreateItemOptions options, FileProviderItemFields fields) {
  auto once = expect<ChangeAnswer>("createItem's completion");
  auto progress =
      provider().createItem(itemTemplate, fields, std::move(contents), options,
                            FileProviderRequest{}, changeCompletion(*this, "create", once));
  return {progress, once, guard_};
}

FileProviderHost::ChangeAnswer FileProviderHost::create(
    const FileProviderItem& itemTemplate, std::optional<std::filesystem::path> contents,
    FileProviderCreateItemOptions options, FileProviderItemFields fields) {
  auto pending = startCreate(itemTemplate, std::move(contents), options, fields);
  ChangeAnswer answer = pending.wait();
  answer.progress = pending.progress;
  return answer;
}

// Mind the argument order: `changed` comes second here and the base version after the contents,
// while modifyItem takes the base version second.
FileProviderHost::Pending<FileProviderHost::ChangeAnswer> FileProviderHost::startModify(
    const FileProviderItem& item, FileProviderItemFields changed,
    std::optional<std::filesystem::path> contents, FileProviderItemVersion baseVersion,
    FileProviderModifyItemOptions options) {
  auto once = expect<ChangeAnswer>("modifyItem's completion");
  auto progress =
      provider().modifyItem(item, baseVersion, changed, std::move(contents), options,
                            FileProviderRequest{}, changeCompletion(*this, "modify", once));
  return {progress, once, guard_};
}

FileProviderHost::ChangeAnswer FileProviderHost::modify(
    const FileProviderItem& item, FileProviderItemFields changed,
    std::optional<std::filesystem::path> contents, FileProviderItemVersion baseVersion,
    FileProviderModifyItemOptions options) {
  auto pending = startModify(item, changed, std::move(contents), std::move(baseVersion), options);
  ChangeAnswer answer = pending.wait();
  answer.progress = pending.progress;
  return answer;
}

// The completion brings an error alone, so the journal line has no id: "delete done" on success.
FileProviderHost::Pending<FileProviderHost::ErrorAnswer> FileProviderHost::startDelete(
    const FileProviderItemIdentifier& identifier, FileProviderItemVersion baseVersion,
    FileProviderDeleteItemOptions options) {
  auto once = expect<ErrorAnswer>("deleteItem's completion");
  auto progress = provider().deleteItem(identifier, baseVersion, options, FileProviderRequest{},
                                        [this, once](std::optional<ProviderError> error) {
                                          note("delete " + describe(error));
                                          once->set(ErrorAnswer{std::move(error), nullptr});
                                        });
  return {progress, once, guard_};
}

// A timeout returns an answer without an error, as success does; the recorded test failure tells
// them apart.
FileProviderHost::ErrorAnswer FileProviderHost::remove(const FileProviderItemIdentifier& identifier,
                                                       FileProviderItemVersion baseVersion,
                                                       FileProviderDeleteItemOptions options) {
  auto pending = startDelete(identifier, std::move(baseVersion), options);
  ErrorAnswer answer = pending.wait();
  answer.progress = pending.progress;
  return answer;
}

// Without actions it returns before expect(), so no check is registered that nothing would ever
// answer.
FileProviderHost::ErrorAnswer FileProviderHost::perform(
    const std::string& action, const std::vector<FileProviderItemIdentifier>& identifiers) {
  if (!actions_) {
    ADD_FAILURE() << "the provider under test takes no custom actions";
    return {};
  }
  auto once = expect<ErrorAnswer>("performAction's completion");
  auto progress = actions_->performAction(action, identifiers,
                                          [this, once](std::optional<ProviderError> error) {
                                            note("perform " + describe(error));
                                            once->set(ErrorAnswer{std::move(error), nullptr});
                                          });
  ErrorAnswer answer = once->wait(guard_).value_or(ErrorAnswer{});
  answer.progress = progress;
  return answer;
}

}  // namespace trov::test
