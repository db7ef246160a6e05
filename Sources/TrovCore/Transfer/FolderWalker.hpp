#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Volumes.hpp"

namespace trov {

// Turns one thing the person handed over (a file or a folder) into the
// regular files to upload, each with its path below the job's destination,
// leaving out the litter of disks and cards, hidden files and links.
// Reads the disk only; usable from any thread, never on the main queue.
class FolderWalker {
 public:
  FolderWalker() = delete;

  struct Found {
    std::string relativePath;  // "name" for a file, "Folder/sub/name" inside a folder
    std::int64_t size = 0;
    double mtime = 0;  // seconds since 1970, with fractions
    bool operator==(const Found&) const = default;
  };

  struct Result {
    bool isFolder = false;
    std::vector<Found> files;
    std::optional<std::string> volumeName;  // absent for the machine's own disks
    std::int64_t totalBytes() const;
  };

  class WalkError : public std::runtime_error {
   public:
    enum class Kind { notAFile, cannotRead };
    static WalkError notAFile(std::string path);
    static WalkError cannotRead(std::string path);
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

   private:
    WalkError(Kind kind, std::string path, const std::string& description)
        : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}
    Kind kind_;
    std::string path_;
  };

  // Fails with WalkError, or with FileError when the thing handed over, or
  // anything found inside it, cannot be looked at.
  static Result walk(const std::filesystem::path& handedOver,
                     const Volumes& volumes = Volumes::system());

  static const std::set<std::string, std::less<>>& ignoredNames();
  static bool isIgnored(std::string_view name);
  static std::optional<std::string> volumeName(const std::filesystem::path& path,
                                               const Volumes& volumes = Volumes::system());
};

}  // namespace trov
