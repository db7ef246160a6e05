#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/Json.hpp"

namespace trov {

// The text by which the file manager's side names an item. Three values
// stand for containers of the system's own; every other value is the
// provider's.
class FileProviderItemIdentifier {
 public:
  FileProviderItemIdentifier() = default;
  explicit FileProviderItemIdentifier(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  static FileProviderItemIdentifier rootContainer();
  static FileProviderItemIdentifier workingSet();
  static FileProviderItemIdentifier trashContainer();

  const std::string& rawValue() const { return rawValue_; }

  auto operator<=>(const FileProviderItemIdentifier&) const = default;

 private:
  std::string rawValue_;
};

// What the file manager may do with an item; bits as the platform numbers them.
enum class FileProviderItemCapabilities : std::uint64_t {
  none = 0,
  allowsReading = 1,
  allowsWriting = 2,
  allowsReparenting = 4,
  allowsRenaming = 8,
  allowsTrashing = 16,
  allowsDeleting = 32,
  allowsEvicting = 64,
};

// Which fields of an item a change touches.
enum class FileProviderItemFields : std::uint64_t {
  none = 0,
  contents = 1,
  filename = 2,
  parentItemIdentifier = 4,
  lastUsedDate = 8,
  tagData = 16,
  favoriteRank = 32,
  creationDate = 64,
  contentModificationDate = 128,
  fileSystemFlags = 256,
  extendedAttributes = 512,
  typeAndCreator = 1024,
};

template <class Bits>
concept ProviderBitSet = std::is_same_v<Bits, FileProviderItemCapabilities> ||
    std::is_same_v<Bits, FileProviderItemFields>;

template <ProviderBitSet Bits>
constexpr std::uint64_t rawValue(Bits bits) {
  return static_cast<std::uint64_t>(bits);
}
template <ProviderBitSet Bits>
constexpr Bits operator|(Bits a, Bits b) {
  return static_cast<Bits>(rawValue(a) | rawValue(b));
}
template <ProviderBitSet Bits>
constexpr Bits operator&(Bits a, Bits b) {
  return static_cast<Bits>(rawValue(a) & rawValue(b));
}
// `a` without the bits of `b`.
template <ProviderBitSet Bits>
constexpr Bits without(Bits a, Bits b) {
  return static_cast<Bits>(rawValue(a) & ~rawValue(b));
}
template <ProviderBitSet Bits>
constexpr bool contains(Bits set, Bits bit) {
  return (rawValue(set) & rawValue(bit)) == rawValue(bit) && rawValue(bit) != 0;
}

// Opaque bytes that change when the item's content or its metadata changes.
struct FileProviderItemVersion {
  std::string contentVersion;
  std::string metadataVersion;

  bool operator==(const FileProviderItemVersion&) const = default;
};

// One item as the provider describes it to the file manager. Every
// property is read-only and may be read from any thread. The optional ones
// answer "none" when the provider does not offer them.
class FileProviderItem {
 public:
  virtual ~FileProviderItem() = default;

  virtual FileProviderItemIdentifier itemIdentifier() const = 0;
  virtual FileProviderItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;

  // None when the item does not say (a template may not).
  virtual std::optional<ContentType> contentType() const { return std::nullopt; }
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  virtual std::optional<Date> creationDate() const { return std::nullopt; }
  virtual FileProviderItemCapabilities capabilities() const {
    return FileProviderItemCapabilities::allowsReading;
  }
  virtual std::optional<FileProviderItemVersion> itemVersion() const { return std::nullopt; }
  // A JSON object of the provider's own keys; empty when it has none.
  virtual Json userInfo() const { return Json::object(); }

  // Whether the item is a folder: its content type is the folder type.
  bool isFolder() const;
};

// An item made of plain values: the templates the host hands to a create
// or a modify, and items in tests.
struct BasicFileProviderItem final : FileProviderItem {
  FileProviderItemIdentifier identifier{};
  FileProviderItemIdentifier parent = FileProviderItemIdentifier::rootContainer();
  std::string name{};
  std::optional<ContentType> type{};
  std::optional<std::int64_t> size{};
  std::optional<Date> modified{};
  std::optional<Date> created{};
  FileProviderItemCapabilities allowed = FileProviderItemCapabilities::allowsReading;
  std::optional<FileProviderItemVersion> version{};
  Json info = Json::object();

  FileProviderItemIdentifier itemIdentifier() const override { return identifier; }
  FileProviderItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  std::optional<ContentType> contentType() const override { return type; }
  std::optional<std::int64_t> documentSize() const override { return size; }
  std::optional<Date> contentModificationDate() const override { return modified; }
  std::optional<Date> creationDate() const override { return created; }
  FileProviderItemCapabilities capabilities() const override { return allowed; }
  std::optional<FileProviderItemVersion> itemVersion() const override { return version; }
  Json userInfo() const override { return info; }

  // A copy of every property of `item`.
  static BasicFileProviderItem copyOf(const FileProviderItem& item);
};

}  // namespace trov

template <>
struct std::hash<trov::FileProviderItemIdentifier> {
  std::size_t operator()(const trov::FileProviderItemIdentifier& id) const noexcept {
    return std::hash<std::string>()(id.rawValue());
  }
};
