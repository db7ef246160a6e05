#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/IngestInfo.hpp"
#include "TrovCore/Model/TransferEntry.hpp"
#include "TrovCore/Model/TransferItem.hpp"

namespace trov {

// One upload job: everything the person asked to send to one folder of the
// trov. A new job is made from its id, title, destination, client name and
// creation time:
//   TransferJob{.id = …, .title = …, .destination = …, .clientName = …, .createdAt = …}
struct TransferJob {
  Uuid id{};
  std::string title{};
  std::string destination{};  // trov folder receiving the files; empty is the root
  std::string clientName{};
  std::vector<TransferEntry> entries{};  // in the order handed over
  std::vector<TransferItem> items{};     // in the order the engine starts them
  Date createdAt{};
  bool isPaused = false;
  // True when the service refused the device token; absent again on resume.
  std::optional<bool> pausedByTrov{};
  std::optional<IngestInfo> ingest{};

  // Every item passed through TransferItem::preparedForResume, in order.
  TransferJob preparedForResume() const;
  // The destination of the item's entry (the job's when the entry has none)
  // and the item's relative path, the empty ones dropped, joined with "/".
  // Nothing inside either text is touched.
  std::string serverPath(const TransferItem& item) const;
  // Where the entry's files go: its own destination, else the job's.
  const std::string& destinationOf(const Uuid& entryID) const;
  // The items of one entry, in the job's order.
  std::vector<TransferItem> itemsIn(const Uuid& entryID) const;

  bool operator==(const TransferJob&) const = default;
};

Json encodeJson(const TransferJob& job);
TransferJob decodeJson(const Json& j, std::type_identity<TransferJob>);

}  // namespace trov
