#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/Tone.hpp"

namespace trov {

// The Settings window's status block for the service: whether the last
// connection check reached it, the address in use and where it came from,
// and an office node nearby.
struct ServerPanelModel {
  struct Shape {
    Tone dot = Tone::straw;
    std::string headline{};
    std::string host{};
    std::optional<std::string> detail{};  // the problem, or who answered and how fast
    Tone detailTone = Tone::soft;
    std::optional<std::string> source{};  // where the address came from, unless the settings
    std::optional<std::string> node{};    // the first office node found
    bool operator==(const Shape&) const = default;
  };

  // The host of the address, or the whole text when it has none.
  static std::string host(const std::string& serverURL);
  static Shape shape(const std::optional<ServerCheck>& check, ServerSource source,
                     const std::vector<LANNode>& nodes, const std::string& serverURL);
  // What the block reads, each when it is drawn.
  struct Ports {
    std::function<std::optional<ServerCheck>()> check;
    std::function<ServerSource()> source;
    std::function<std::vector<LANNode>()> nodes;
    std::function<std::string()> serverURL;
  };
  static Shape shape(const Ports& ports);
};

}  // namespace trov
