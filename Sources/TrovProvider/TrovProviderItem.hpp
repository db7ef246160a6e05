#pragma once

#include <string>
#include <string_view>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "TrovCore/Service/TrovItem.hpp"
#include "TrovProvider/ItemIdentity.hpp"

namespace trov {

// The service's access levels this side needs.
struct TrovLevel {
  // The lowest level that may change files.
  static constexpr int change = 4;
};

// The file manager's view of one service item, computed on demand from the
// record as the service sent it, the mount's identity, the person's access
// level and whether their trov uses job numbers. Immutable; read from any
// thread.
class TrovProviderItem final : public FileProviderItem {
 public:
  static constexpr std::string_view jobNumbersKey = "trovJobNumbers";

  TrovProviderItem(TrovItem trov, ItemIdentity identity, int level, bool jobNumbers);

  const TrovItem& trov() const { return trov_; }
  const ItemIdentity& identity() const { return identity_; }
  int level() const { return level_; }
  bool jobNumbers() const { return jobNumbers_; }

  // The version bytes of a version text: the first 32 hexadecimal
  // characters of its SHA-256, as text (never the raw hash).
  static std::string digest(std::string_view version);

  FileProviderItemIdentifier itemIdentifier() const override;
  FileProviderItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<ContentType> contentType() const override;
  std::optional<std::int64_t> documentSize() const override;
  std::optional<Date> contentModificationDate() const override;
  std::optional<Date> creationDate() const override;
  FileProviderItemCapabilities capabilities() const override;
  std::optional<FileProviderItemVersion> itemVersion() const override;
  Json userInfo() const override;

 private:
  bool isRoot() const { return trov_.id == identity_.rootID; }

  TrovItem trov_;
  ItemIdentity identity_;
  int level_;
  bool jobNumbers_;
};

}  // namespace trov
