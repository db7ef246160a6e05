/*
 * Builds the two starting pages and the default answers of an enumerator without a change feed,
 * which agree: it offers no anchor and reports one it is given as expired.
 */
#include "Platform/FileProvider/FileProviderEnumeration.hpp"

namespace trov {

FileProviderPage FileProviderPage::initialPageSortedByName() {
  // bytes_ stays empty, so initial_ alone tells this page from the by-date one.
  return {Initial::byName};
}
FileProviderPage FileProviderPage::initialPageSortedByDate() {
  return {Initial::byDate};
}

void FileProviderEnumerator::enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                              FileProviderSyncAnchor) {
  observer->finishEnumeratingWithError(
      ProviderError::fileProvider(ProviderError::Code::syncAnchorExpired));
}

void FileProviderEnumerator::currentSyncAnchor(
    std::function<void(std::optional<FileProviderSyncAnchor>)> completionHandler) {
  completionHandler(std::nullopt);
}

}  // namespace trov
