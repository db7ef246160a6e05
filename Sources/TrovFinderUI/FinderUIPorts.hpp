#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Clipboard.hpp"
#include "Platform/Logger.hpp"
#include "Platform/MainQueue.hpp"

namespace trov {

// What the windows' models reach outside themselves.
struct FinderUIPorts {
  MainQueue& queue;  // the models live on it; its clock stamps activity
  Clipboard& clipboard;
  // The application group, where the shared activity list lives; none: nothing is noted.
  std::optional<std::filesystem::path> group;
  // A line for the program's log and the extensions' log.
  std::function<void(LogLevel, const std::string&)> log;
};

}  // namespace trov
