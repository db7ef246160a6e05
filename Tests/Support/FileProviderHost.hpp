#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderExtension.hpp"

namespace trov::test {

// One completion or observer's end that must come exactly once. The first
// call is kept; a second fails the running test, and so does a wait that
// times out (the real-time guard only keeps a broken provider from hanging
// the test).
template <class Value>
class Once {
 public:
  explicit Once(std::string label) : label_(std::move(label)) {}

  void set(Value value);
  // The value, or none (and a test failure) when it never came.
  std::optional<Value> wait(std::chrono::seconds guard);
  bool arrived() const;
  int calls() const;
  const std::string& label() const { return label_; }

 private:
  const std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Value> value_;
  int calls_ = 0;
  bool missingReported_ = false;
};

// Plays the system for one provider in the test's own process: lists
// containers page by page to the end, asks for changes from an anchor and
// for the current anchor, reads, fetches, creates, modifies, deletes and
// performs actions, the way the file manager's side would. It records
// every observer and completion call in its journal, and fails the test
// when a completion or an observer's finish comes twice, or never comes.
class FileProviderHost {
 public:
  explicit FileProviderHost(FileProviderReplicatedExtension& extension,
                            FileProviderCustomAction* actions = nullptr,
                            std::chrono::seconds guard = std::chrono::seconds(30));
  // A host for enumerators the test makes itself.
  FileProviderHost();
  // Waits for every call still out and checks each was answered once.
  ~FileProviderHost();
  FileProviderHost(const FileProviderHost&) = delete;
  FileProviderHost& operator=(const FileProviderHost&) = delete;

  struct Listing {
    FileProviderItems items;
    int pages = 0;                             // pages asked for
    std::optional<FileProviderPage> nextPage;  // where a single page ended
    std::optional<ProviderError> error;        // from enumerator() or a page
  };
  struct Changes {
    FileProviderItems updated;
    std::vector<FileProviderItemIdentifier> deleted;
    std::optional<FileProviderSyncAnchor> anchor;
    bool moreComing = false;
    std::optional<ProviderError> error;
  };
  struct ItemAnswer {
    FileProviderItemPtr item;
    std::optional<ProviderError> error;
    std::shared_ptr<Progress> progress;
  };
  struct FetchAnswer {
    std::optional<std::filesystem::path> contents;
    FileProviderItemPtr item;
    std::optional<ProviderError> error;
    std::shared_ptr<Progress> progress;
  };
  struct ChangeAnswer {
    FileProviderItemPtr item;
    FileProviderItemFields stillPending = FileProviderItemFields::none;
    bool fetchAgain = false;
    std::optional<ProviderError> error;
    std::shared_ptr<Progress> progress;
  };
  struct ErrorAnswer {
    std::optional<ProviderError> error;
    std::shared_ptr<Progress> progress;
  };

  // A call under way: its progress at once, its answer when it comes.
  template <class Answer>
  struct Pending {
    std::shared_ptr<Progress> progress;
    std::shared_ptr<Once<Answer>> once;
    std::chrono::seconds guard;
    Answer wait() const;
    bool arrived() const { return once->arrived(); }
  };

  // The enumerator, or the error enumerator() threw.
  std::shared_ptr<FileProviderEnumerator> enumerator(const FileProviderItemIdentifier& container,
                                                     std::optional<ProviderError>* error = nullptr);

  // Follows pages from `from` until there is no next page or one fails,
  // then invalidates the enumerator.
  Listing list(const FileProviderItemIdentifier& container,
               FileProviderPage from = FileProviderPage::initialPageSortedByName(),
               std::optional<std::int64_t> suggestedPageSize = std::nullopt);
  // One page from an enumerator the test holds.
  Listing page(FileProviderEnumerator& enumerator, FileProviderPage from,
               std::optional<std::int64_t> suggestedPageSize = std::nullopt);

  // One batch of changes.
  Changes changes(FileProviderEnumerator& enumerator, FileProviderSyncAnchor from);
  Changes changes(const FileProviderItemIdentifier& container, FileProviderSyncAnchor from);
  // Batches from `from` while more are coming; the last batch's anchor.
  Changes changesUntilCaughtUp(const FileProviderItemIdentifier& container,
                               FileProviderSyncAnchor from);
  std::optional<FileProviderSyncAnchor> currentAnchor(FileProviderEnumerator& enumerator);
  std::optional<FileProviderSyncAnchor> currentAnchor(const FileProviderItemIdentifier& container);

  ItemAnswer item(const FileProviderItemIdentifier& identifier);
  FetchAnswer fetch(const FileProviderItemIdentifier& identifier,
                    std::optional<FileProviderItemVersion> version = std::nullopt);
  Pending<ChangeAnswer> startCreate(
      const FileProviderItem& itemTemplate, std::optional<std::filesystem::path> contents,
      FileProviderCreateItemOptions options = FileProviderCreateItemOptions::none,
      FileProviderItemFields fields = FileProviderItemFields::none);
  ChangeAnswer create(const FileProviderItem& itemTemplate,
                      std::optional<std::filesystem::path> contents,
                      FileProviderCreateItemOptions options = FileProviderCreateItemOptions::none,
                      FileProviderItemFields fields = FileProviderItemFields::none);
  Pending<ChangeAnswer> startModify(
      const FileProviderItem& item, FileProviderItemFields changed,
      std::optional<std::filesystem::path> contents, FileProviderItemVersion baseVersion = {},
      FileProviderModifyItemOptions options = FileProviderModifyItemOptions::none);
  ChangeAnswer modify(const FileProviderItem& item, FileProviderItemFields changed,
                      std::optional<std::filesystem::path> contents,
                      FileProviderItemVersion baseVersion = {},
                      FileProviderModifyItemOptions options = FileProviderModifyItemOptions::none);
  Pending<ErrorAnswer> startDelete(
      const FileProviderItemIdentifier& identifier, FileProviderItemVersion baseVersion = {},
      FileProviderDeleteItemOptions options = FileProviderDeleteItemOptions::none);
  ErrorAnswer remove(const FileProviderItemIdentifier& identifier,
                     FileProviderItemVersion baseVersion = {},
                     FileProviderDeleteItemOptions options = FileProviderDeleteItemOptions::none);
  ErrorAnswer perform(const std::string& action,
                      const std::vector<FileProviderItemIdentifier>& identifiers);

  // Every observer and completion call so far, one line each, e.g.
  // "didEnumerateItems 3", "finishEnumeratingUpToPage none",
  // "finishEnumeratingWithError NSFileProviderErrorDomain -1005",
  // "didDeleteItemsWithIdentifiers 17 18", "create done 17".
  std::vector<std::string> journal() const;
  void note(std::string line);

  std::chrono::seconds guard() const { return guard_; }

 private:
  template <class Answer>
  std::shared_ptr<Once<Answer>> expect(std::string label);

  FileProviderReplicatedExtension& provider();

  FileProviderReplicatedExtension* extension_ = nullptr;
  FileProviderCustomAction* actions_ = nullptr;
  const std::chrono::seconds guard_ = std::chrono::seconds(30);
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<std::function<void()>> checks_;  // run at the end
};

template <class Value>
void Once<Value>::set(Value value) {
  std::lock_guard lock(mutex_);
  if (++calls_ > 1) {
    ADD_FAILURE() << label_ << " was called " << calls_ << " times";
    return;
  }
  value_ = std::move(value);
  changed_.notify_all();
}

template <class Value>
std::optional<Value> Once<Value>::wait(std::chrono::seconds guard) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, guard, [&] { return value_.has_value(); })) {
    if (!missingReported_) ADD_FAILURE() << label_ << " was never called";
    missingReported_ = true;
    return std::nullopt;
  }
  return value_;
}

template <class Value>
bool Once<Value>::arrived() const {
  std::lock_guard lock(mutex_);
  return value_.has_value();
}

template <class Value>
int Once<Value>::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

template <class Answer>
Answer FileProviderHost::Pending<Answer>::wait() const {
  return once->wait(guard).value_or(Answer{});
}

// "NSFileProviderErrorDomain -1005" and the like, for journal lines.
std::string describe(const ProviderError& error);
std::string describe(const std::optional<ProviderError>& error);

}  // namespace trov::test
