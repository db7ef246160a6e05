#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Support/TempDir.hpp"

namespace trov::test {

// A tmpfs of a few pages mounted on a fresh folder (this needs root), for
// tests of what happens when the disk is full. Unmounted afterwards.
//
//   auto fs = SmallFileSystem::mount(64 * 1024);
//   if (!fs) GTEST_SKIP() << SmallFileSystem::whyNot();
//   fs->fill();     // nothing more fits
//   ...
//   fs->release();  // room again
class SmallFileSystem {
 public:
  static std::optional<SmallFileSystem> mount(std::int64_t bytes);
  // Mounted over an existing folder, whose content it hides until it goes.
  static std::optional<SmallFileSystem> mountOn(const std::filesystem::path& folder,
                                                std::int64_t bytes);
  // Why the last mount failed.
  static std::string whyNot();

  SmallFileSystem(SmallFileSystem&& other) noexcept;
  SmallFileSystem& operator=(SmallFileSystem&&) = delete;
  ~SmallFileSystem();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes a filler file until the file system takes no more bytes.
  void fill();
  // Removes the filler.
  void release();

 private:
  SmallFileSystem(std::filesystem::path path, std::unique_ptr<TempDir> dir);

  std::filesystem::path path_;  // empty once moved from
  std::unique_ptr<TempDir> dir_;
};

}  // namespace trov::test
