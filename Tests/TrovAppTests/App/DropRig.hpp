#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ModelRig.hpp"

namespace trov::test {

// The model signed in, on a network that is up, so that its real engine
// sends what a drop hands it to the fake trov.
struct DropRig : ModelRig {
  DropRig() {
    process.environment["TROV_TOKEN"] = "device-token";
    network.set(PathStatus::satisfied);
  }

  bool logged(const std::string& line) const {
    const auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string log() const {
    std::string all;
    for (const auto& line : logLines()) all += line + "\n";
    return all;
  }

  // The notifications posted whose id begins with `prefix`.
  std::vector<UserNotification> posted(const std::string& prefix) const {
    std::vector<UserNotification> found;
    for (const auto& n : notifier.posted)
      if (n.id.rfind(prefix, 0) == 0) found.push_back(n);
    return found;
  }

  // Offers `paths` from the menu, confirms the drop now on screen with these
  // answers, and returns its id.
  Uuid putIn(const std::vector<std::filesystem::path>& paths, const std::string& destination,
             const std::vector<std::string>& tags = {}, bool share = false) {
    model->drops().offerDrop(paths, DropSource::menu(), std::nullopt);
    const Uuid id = model->pendingDrop.get()->id;
    model->drops().confirmDrop(id, destination, "", tags,
                               {.alwaysStartHere = false, .makeShareLink = share});
    return id;
  }

  // Runs the queue until the engine's job has ended this many times.
  bool runUntilFinished(std::size_t times = 1) {
    return queue.runUntil([&] { return posted("finished-").size() >= times; });
  }
};

}  // namespace trov::test
