/*
 * Places a log file under a given folder and writes lines to it, each tagged with who wrote it.
 * The two-argument note() finds the folder and hands its lines to the three-argument one.
 */
#include "TrovCore/Model/ExtensionLog.hpp"

#include <string>

#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {

std::optional<std::filesystem::path> ExtensionLog::path(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  return *folder / "Logs" / fileName;
}

std::unique_ptr<TransferLog> ExtensionLog::writerFor(
    const std::optional<std::filesystem::path>& folder) {
  const auto file = path(folder);
  if (!file) return nullptr;
  return std::make_unique<TransferLog>(*file, maxBytes);
}

void ExtensionLog::note(TransferLog& log, std::string_view who, std::string_view text) {
  std::string line = "[";
  line += who;
  line += "] ";
  line += text;
  log.write(line);
}

void ExtensionLog::note(std::string_view who, std::string_view text) {
  // Made once, thread-safely, at the first note of the process.
  static const std::unique_ptr<TransferLog> log = writerFor(SharedStore::folder());
  // A null writer is kept too, so a folder that appears after the first note is not picked up by
  // this process.
  if (log) note(*log, who, text);
}

}  // namespace trov
