#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace trov {

// Small files that are replaced whole again and again and then removed (the
// mount's notes), written without making or freeing a file each time. The
// new bytes go into a spare file kept in a folder of its own, which then
// trades places with the file in one rename (RENAME_EXCHANGE): readers and a
// kill see the old file or the new one, never a mix, as with a temporary
// file renamed over it. The old file becomes the spare, and a file removed
// becomes one too.
//
// On ext4 without a journal every new file passes over each file freed in
// its part of the disk in the last minutes, and with `discard` every freed
// block waits for the device: a small file copied into the mount made four
// notes and freed as many, and the copy spent most of its time there.
//
// A spare rests a moment before it is written again, so a reader that
// opened the file just before a trade still reads it whole. Spares are mode
// 0600 and hold old bytes of what they replaced: after a crash of the
// computer a file may show a spare's old bytes, so what it holds must name
// whose it is. Without a folder, or on a file system that cannot trade
// places, files are replaced through a temporary file and removed.
class SpareFiles {
 public:
  // `folder`: where the spares are kept (made when needed), on the file
  // system of the files; spares an earlier process left there are taken
  // up. At most `keep` spares are kept.
  explicit SpareFiles(std::filesystem::path folder = {}, std::size_t keep = 256,
                      std::chrono::milliseconds rest = std::chrono::milliseconds(100));
  SpareFiles(const SpareFiles&) = delete;
  SpareFiles& operator=(const SpareFiles&) = delete;

  // Replaces `path` whole with `bytes`, mode 0600; throws FileError as
  // writeFileAtomically does, with the old file whole.
  void replace(const std::filesystem::path& path, std::string_view bytes);
  // Removes `path` if it is there.
  void remove(const std::filesystem::path& path);

 private:
  bool canTrade();
  std::filesystem::path take();
  std::filesystem::path fresh();  // a name in the folder nothing holds
  void give(std::filesystem::path spare);

  struct Spare {
    std::filesystem::path path;
    std::chrono::steady_clock::time_point rested;  // may be written from then on
  };
  const std::filesystem::path folder_;
  const std::size_t keep_;
  const std::chrono::milliseconds rest_;
  std::mutex mutex_;          // guards what follows
  std::deque<Spare> spares_;  // the longest rested first
  std::uint64_t named_ = 0;
  bool folderMade_ = false;
  bool canTrade_ = true;
};

}  // namespace trov
