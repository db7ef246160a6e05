#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ProviderError.hpp"

namespace trov {

// Where a listing goes on: bytes of the provider's choosing, or one of the
// two pages that ask for the first page in a given order.
class FileProviderPage {
 public:
  static FileProviderPage initialPageSortedByName();
  static FileProviderPage initialPageSortedByDate();
  explicit FileProviderPage(std::string bytes) : bytes_(std::move(bytes)) {}

  bool isInitial() const { return initial_ != Initial::no; }
  // The provider's bytes; empty for the two initial pages.
  const std::string& bytes() const { return bytes_; }

  bool operator==(const FileProviderPage&) const = default;

 private:
  enum class Initial { no, byName, byDate };
  FileProviderPage(Initial initial) : initial_(initial) {}
  Initial initial_ = Initial::no;
  std::string bytes_;
};

// A place in a container's change feed: bytes of the provider's choosing.
struct FileProviderSyncAnchor {
  std::string bytes;
  bool operator==(const FileProviderSyncAnchor&) const = default;
};

using FileProviderItems = std::vector<std::shared_ptr<const FileProviderItem>>;

// Receives one page of a listing: items, then exactly one of the two finishes.
class FileProviderEnumerationObserver {
 public:
  virtual ~FileProviderEnumerationObserver() = default;
  virtual void didEnumerateItems(FileProviderItems items) = 0;
  // The next page, or none when the listing is complete.
  virtual void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) = 0;
  virtual void finishEnumeratingWithError(ProviderError error) = 0;
  // How many items the host would like per page; none when it does not say.
  virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
};

// Receives one batch of changes: updates and deletions, then exactly one
// of the two finishes.
class FileProviderChangeObserver {
 public:
  virtual ~FileProviderChangeObserver() = default;
  virtual void didUpdateItems(FileProviderItems items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<FileProviderItemIdentifier> ids) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor,
                                                      bool moreComing) = 0;
  virtual void finishEnumeratingWithError(ProviderError error) = 0;
  virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
};

// Lists one container and its changes. Each call returns at once and
// reports later, from any thread; observers are held until they are told
// how the call ended.
class FileProviderEnumerator {
 public:
  virtual ~FileProviderEnumerator() = default;

  // The host is done with this enumerator.
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                              FileProviderPage page) = 0;
  // Default: the anchor has expired, so the host lists again from scratch.
  virtual void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                FileProviderSyncAnchor anchor);
  // Called exactly once. Default: no anchor.
  virtual void currentSyncAnchor(
      std::function<void(std::optional<FileProviderSyncAnchor>)> completionHandler);
};

}  // namespace trov
