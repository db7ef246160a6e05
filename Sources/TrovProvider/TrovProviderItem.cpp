/*
 * Derives what the file manager sees of an item from values fixed at construction. The level
 * affects only the capabilities and the job numbers flag only userInfo; neither enters
 * itemVersion, so a change in them leaves the version as it was.
 */
#include "TrovProvider/TrovProviderItem.hpp"

#include <utility>

#include "Platform/Json.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/LocalNames.hpp"

namespace trov {

TrovProviderItem::TrovProviderItem(TrovItem trov, ItemIdentity identity, int level, bool jobNumbers)
    : trov_(std::move(trov)), identity_(identity), level_(level), jobNumbers_(jobNumbers) {}

std::string TrovProviderItem::digest(std::string_view version) {
  return FileHasher::sha256(version).substr(0, 32);
}

FileProviderItemIdentifier TrovProviderItem::itemIdentifier() const {
  return identity_.identifier(trov_.id);
}

FileProviderItemIdentifier TrovProviderItem::parentItemIdentifier() const {
  // The root is tested first because a domain can show a folder below the trov's top. Such a root
  // has a parent at the service, which must not appear here.
  if (isRoot() || !trov_.parent) return FileProviderItemIdentifier::rootContainer();
  return identity_.identifier(*trov_.parent);
}

std::string TrovProviderItem::filename() const {
  return trov_.name.empty() ? std::string("Trov") : trov_.name;
}

std::optional<ContentType> TrovProviderItem::contentType() const {
  if (trov_.isDir) return ContentType::folder();
  // An unknown or missing extension falls back to plain data.
  return ContentTypes::shared()
      .typeForExtension(pathExtension(trov_.name))
      .value_or(ContentType::data());
}

std::optional<std::int64_t> TrovProviderItem::documentSize() const {
  // No size at all, rather than 0, which would describe an empty file.
  if (trov_.isDir) return std::nullopt;
  return trov_.size;
}

std::optional<Date> TrovProviderItem::contentModificationDate() const {
  return trov_.modified();
}

std::optional<Date> TrovProviderItem::creationDate() const {
  return trov_.modified();
}

FileProviderItemCapabilities TrovProviderItem::capabilities() const {
  using C = FileProviderItemCapabilities;
  // Level 3 may only read, level 4 gets the fuller sets below.
  if (level_ < TrovLevel::change) return C::allowsReading;
  // Things can be put into the root, but it cannot be moved, renamed or deleted.
  if (isRoot()) return C::allowsReading | C::allowsWriting;
  // Trashing is never offered: a deletion bins the item at the service.
  return C::allowsReading | C::allowsWriting | C::allowsReparenting | C::allowsRenaming |
         C::allowsDeleting;
}

std::optional<FileProviderItemVersion> TrovProviderItem::itemVersion() const {
  return FileProviderItemVersion{digest(trov_.contentVersion()), digest(trov_.metadataVersion())};
}

Json TrovProviderItem::userInfo() const {
  Json info = Json::object();
  info[std::string(jobNumbersKey)] = jobNumbers_ ? 1 : 0;
  return info;
}

}  // namespace trov
