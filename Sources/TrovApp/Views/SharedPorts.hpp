#pragma once

#include <functional>

#include "Platform/Published.hpp"
#include "TrovApp/App/AppSettings.hpp"

namespace trov {

// Ports more than one view model takes.

// The settings as a view model reads, changes and follows them; a change is
// always to the whole value.
struct SettingsPorts {
  using Change = std::function<void(AppSettings&)>;
  std::function<const AppSettings&()> get;
  std::function<void(const Change& change)> change;
  std::function<Subscription(std::function<void(const AppSettings&)> observer)> observe{};
};

// Whether this computer is connected to the trov, and its changes.
struct ConnectionPorts {
  std::function<bool()> get;
  std::function<Subscription(std::function<void(const bool&)> observer)> observe{};
};

// Whether the application model is still there: tasks that answer later
// hold it and drop their answer after it went.
using AliveCheck = std::function<bool()>;

}  // namespace trov
