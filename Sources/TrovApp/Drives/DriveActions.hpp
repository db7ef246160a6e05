#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace trov {

// What a folder chooser asks.
struct FolderQuestion {
  std::string message;
  std::string prompt;  // the button that accepts
  std::filesystem::path startIn;
};

// Shows a chooser for one folder and answers on the main queue: the folder,
// or none when the person cancelled.
using FolderChooser = std::function<void(
    const FolderQuestion& question, std::function<void(std::optional<std::filesystem::path>)>)>;

// Where removable drives are mounted for this user: /run/media/<user> when
// it exists, else /media.
std::filesystem::path drivesFolder(const std::optional<std::string>& user);

// Unmounts the drive mounted at `volume` and powers it off with udisksctl,
// each started with an argument vector and waited for; does nothing when
// the program or the mount is missing, and ignores its failures. Blocks:
// call it off the main queue.
void ejectDrive(const std::filesystem::path& volume);

}  // namespace trov
