#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/ItemState.hpp"

namespace trov {

// One file of an upload job, with everything needed to resume it. The first
// six fields are the ones a new item is made from:
//   TransferItem{id, entryID, localPath, relativePath, size, mtime}
struct TransferItem {
  Uuid id{};
  Uuid entryID{};                       // the entry the file belongs to
  std::string localPath{};              // absolute path on this machine
  std::string relativePath{};           // where it lands under the job's destination
  std::int64_t size = 0;                // bytes, when it was added
  double mtime = 0;                     // seconds since 1970
  std::optional<std::string> sha256{};  // 64 lower-case hex digits, once hashed
  ItemState state = ItemState::queued;
  // uploadID, chunkSize and doneChunks describe one upload and are replaced
  // together when the file's upload begins again.
  std::optional<std::string> uploadID{};
  std::optional<std::int64_t> chunkSize{};
  // As reported by the service and then sent: may repeat or name chunks the
  // file does not have.
  std::vector<std::int64_t> doneChunks{};
  bool replace = false;       // the person chose to replace the trov's different file
  bool alreadyThere = false;  // the service had the same file before any upload of it
  std::optional<std::string> error{};
  std::int64_t attempts = 0;
  std::optional<Date> finishedAt{};  // when it became verified or skipped

  // The last component of relativePath, trailing slashes ignored.
  std::string name() const;
  // Bytes that count as sent: all of a verified or skipped file, else the
  // distinct chunks of the file that the service holds.
  std::int64_t bytesDone() const;
  // In-flight states go back to queued; everything else (hash, upload,
  // chunks) is kept so the file resumes where the service left it.
  TransferItem preparedForResume() const;

  bool operator==(const TransferItem&) const = default;
};

Json encodeJson(const TransferItem& item);
TransferItem decodeJson(const Json& j, std::type_identity<TransferItem>);

}  // namespace trov
