#include "Platform/FileProvider/FileProviderItem.hpp"

namespace trov {

// The platform's own raw values, so that identifiers handed around as
// text keep their meaning; none of them reads as a number.
FileProviderItemIdentifier FileProviderItemIdentifier::rootContainer() {
  return FileProviderItemIdentifier("NSFileProviderRootContainerItemIdentifier");
}

FileProviderItemIdentifier FileProviderItemIdentifier::workingSet() {
  return FileProviderItemIdentifier("NSFileProviderWorkingSetContainerItemIdentifier");
}

FileProviderItemIdentifier FileProviderItemIdentifier::trashContainer() {
  return FileProviderItemIdentifier("NSFileProviderTrashContainerItemIdentifier");
}

bool FileProviderItem::isFolder() const {
  return contentType() == ContentType::folder();
}

BasicFileProviderItem BasicFileProviderItem::copyOf(const FileProviderItem& item) {
  BasicFileProviderItem copy;
  copy.identifier = item.itemIdentifier();
  copy.parent = item.parentItemIdentifier();
  copy.name = item.filename();
  copy.type = item.contentType();
  copy.size = item.documentSize();
  copy.modified = item.contentModificationDate();
  copy.created = item.creationDate();
  copy.allowed = item.capabilities();
  copy.version = item.itemVersion();
  copy.info = item.userInfo();
  return copy;
}

}  // namespace trov
