#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "Platform/UniqueFd.hpp"

namespace trov::service {

// A file written and synced before anything names it or counts on its
// bytes: an upload's chunks are recorded only once they are on disk.
class SyncedFile {
 public:
  // Creates or empties the file; throws std::system_error when it cannot.
  explicit SyncedFile(const std::filesystem::path& path);
  // Writes into the file (made when missing) from `offset` on, keeping the
  // bytes before and after what is written.
  SyncedFile(const std::filesystem::path& path, std::int64_t offset);

  bool write(const char* data, std::size_t size);
  // Syncs and closes. False when a write, the sync or the close failed.
  bool finish();
  // Whether a write, the sync or the close failed because the disk is full.
  bool diskFull() const { return isDiskFull(error_); }

  static bool isDiskFull(int error);

 private:
  void failed(int error);

  UniqueFd fd_;
  std::int64_t offset_ = -1;  // where the next byte goes; -1: at the end
  bool ok_ = true;
  int error_ = 0;  // the first failure's errno
};

// Syncs a folder, so that a name renamed or linked into it lasts.
void syncFolder(const std::filesystem::path& folder);

}  // namespace trov::service
