#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TrovApp/Drives/Ingest.hpp"

namespace trov {

// The sheet that says how a drive ingest ended: everything in, or some files
// did not go in (and then whether the person finished without them).
class IngestDoneModel {
 public:
  enum class Action { showInFinder, eject, done, finishWithout, tryAgain };
  struct Button {
    Action action;
    std::string title;
    bool primary = false;  // the filled pill, and Return
    bool enabled = true;
    bool operator==(const Button&) const = default;
  };
  struct Sheet {
    bool success = true;  // the picture and the check mark, or the warning
    std::string title;
    std::vector<std::string> lines;  // under the title
    bool badge = false;              // "Every file has a checked copy in the trov"
    std::vector<Button> buttons;
    bool operator==(const Sheet&) const = default;
  };

  // `volumeThere`: a file or folder still exists at the drive's path.
  static Sheet compute(const IngestOutcome& outcome, const std::string& clientName,
                       bool volumeThere);
  static std::string where(const std::string& destination, const std::string& clientName);

  // What the buttons do.
  struct Ports {
    std::function<void(const std::string& destination)> showInFinder;
    std::function<void(const std::filesystem::path& volume)> eject;
    std::function<void()> close;
    std::function<void()> finishWithout;
    std::function<void()> tryAgain;
  };
  static void act(const Ports& ports, const IngestOutcome& outcome, Action action);
};

}  // namespace trov
