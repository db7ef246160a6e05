#pragma once

// The small steps every store of the application-group container takes.
// None of them throws: the stores report no error to their callers.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"

namespace trov::container {

// Creates the folder and its parents; the container, which holds the device
// token, is narrowed to 0700. False when it cannot be made.
bool makeFolder(const std::filesystem::path& folder);

// The file's JSON, or nothing when it is missing, unreadable or not JSON.
std::optional<Json> readJson(const std::filesystem::path& file);

// The file decoded as T, or nothing on any failure.
template <class T>
std::optional<T> read(const std::filesystem::path& file) {
  auto j = readJson(file);
  if (!j) return std::nullopt;
  try {
    return json::decode<T>(*j);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

// Replaces the file atomically; the temporary file is made with `mode`
// before any byte is written, and flushed to the disk as `lasting` asks.
// False on failure (also for text that is not UTF-8, which JSON cannot
// hold), the old file then whole.
bool write(const std::filesystem::path& file, const Json& j, std::optional<mode_t> mode = 0600,
           Lasting lasting = Lasting::throughCrash);
// The same for JSON text made by hand (a number written with more digits
// than a double keeps).
bool writeText(const std::filesystem::path& file, const std::string& text,
               std::optional<mode_t> mode = 0600);

// Removes the file; any failure, a missing file included, is ignored.
void remove(const std::filesystem::path& file);

// Runs `change` while holding an exclusive flock on folder/lockName (made
// 0600 when missing), waiting for other holders. Nothing when the lock file
// cannot be opened; otherwise what `change` returns.
template <class Change>
auto underLock(const std::filesystem::path& folder, std::string_view lockName, Change&& change)
    -> std::optional<decltype(change())> {
  std::optional<FileLock> lock;
  try {
    lock.emplace(FileLock::acquire(folder / lockName, 0600));
  } catch (const FileError&) {
    return std::nullopt;
  }
  return change();
}

}  // namespace trov::container
