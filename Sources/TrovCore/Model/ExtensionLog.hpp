#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

// The extensions' shared log, Logs/extensions.log in the container. Each
// extension process writes through one TransferLog of its own; the
// application only reads the file.
class ExtensionLog {
 public:
  static constexpr std::string_view fileName = "extensions.log";
  static constexpr std::int64_t maxBytes = 5'242'880;

  // folder/Logs/extensions.log; absent without a folder. Creates nothing.
  static std::optional<std::filesystem::path> path(
      const std::optional<std::filesystem::path>& folder);

  // Writes "[who] text". The writer is made on the first call from the
  // program's container and kept for the life of the process; without a
  // container the process writes nothing.
  static void note(std::string_view who, std::string_view text);

  // The writer for a container folder; none without one.
  static std::unique_ptr<TransferLog> writerFor(const std::optional<std::filesystem::path>& folder);
  // The line as note() writes it.
  static void note(TransferLog& log, std::string_view who, std::string_view text);
};

}  // namespace trov
