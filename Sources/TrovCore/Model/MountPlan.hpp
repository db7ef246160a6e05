#pragma once

#include <string>

namespace trov {

// What the application asks its file-manager mount to do.
struct MountPlan {
  enum class Kind {
    leaveAlone,  // leave the domain unchanged; `why` says why
    disconnect,  // keep the domain but mark it unreachable; `why` is the reason shown
    bring,       // put the trov in the file manager (add or reconnect the domain)
    takeAway,    // remove the domain and what belongs to it
  };

  Kind kind = Kind::leaveAlone;
  std::string why;  // leaveAlone and disconnect only

  static MountPlan leaveAlone(std::string why) { return {Kind::leaveAlone, std::move(why)}; }
  static MountPlan disconnect(std::string why) { return {Kind::disconnect, std::move(why)}; }
  static MountPlan bring() { return {Kind::bring, {}}; }
  static MountPlan takeAway() { return {Kind::takeAway, {}}; }

  bool operator==(const MountPlan&) const = default;
};

}  // namespace trov
