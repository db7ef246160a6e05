#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// One file or folder of the trov, identified by `id`.
struct TrovItem {
  std::int64_t id = 0;
  std::string path{};  // components joined by "/"
  std::string name{};
  std::optional<std::int64_t> parent{};
  bool isDir = false;
  std::int64_t size = 0;
  std::optional<double> mtime{};  // seconds since 1970
  std::string sha256{};
  std::string kind{};

  std::optional<Date> modified() const;
  // The path of a child with that name: the name alone under an empty path.
  std::string child(const std::string& childName) const;
  // "size|mtime|sha256" and "parent|name". The file manager's item versions are
  // digests of these texts, so their format must never change.
  std::string contentVersion() const;
  std::string metadataVersion() const;

  bool operator==(const TrovItem&) const = default;
};

Json encodeJson(const TrovItem& item);
// Only "id" is required; a present value of the wrong type fails the item.
TrovItem decodeJson(const Json& j, std::type_identity<TrovItem>);

// One page of a folder's children, with first pages of some sub-folders
// sent ahead (keyed by the sub-folder's id; their own `ahead` is empty).
struct TrovPage {
  std::vector<TrovItem> items{};
  std::string cursor{};  // empty when there is no next page
  bool more = false;
  std::map<std::int64_t, TrovPage> ahead{};

  bool operator==(const TrovPage&) const = default;
};

// One page of the change feed.
struct TrovChanges {
  std::vector<TrovItem> changed{};
  std::vector<std::int64_t> gone{};
  std::string cursor{};
  bool more = false;

  bool operator==(const TrovChanges&) const = default;
};

// Builds a page from a listing answer; throws JsonDecodeError when it breaks
// the listing's rules. Keys of "ahead" that are not decimal ids are skipped.
TrovPage decodeJson(const Json& j, std::type_identity<TrovPage>);
TrovChanges decodeJson(const Json& j, std::type_identity<TrovChanges>);

// Reads an optional sign and one or more ASCII digits, nothing else, in the
// signed 64-bit range.
std::optional<std::int64_t> parseDecimalID(std::string_view text);

// A double as the service's peers print it: the shortest text that reads
// back to the same value, with ".0" on whole numbers (12.0, 12.25).
std::string formatShortestDouble(double value);

}  // namespace trov
