/*
 * Builds the server status block from the last check, the address and its source, and the nodes
 * found. The Ports overload reads the four values afresh on each call and passes them to the other
 * shape, which does the work.
 */
#include "TrovApp/Views/ServerPanelModel.hpp"

#include "Platform/UrlComponents.hpp"

namespace trov {

std::string ServerPanelModel::host(const std::string& serverURL) {
  const auto url = UrlComponents::parse(serverURL);
  return url && !url->host.empty() ? url->host : serverURL;
}

ServerPanelModel::Shape ServerPanelModel::shape(const std::optional<ServerCheck>& check,
                                                ServerSource source,
                                                const std::vector<LANNode>& nodes,
                                                const std::string& serverURL) {
  // With no check yet, this headline stands and the dot keeps its default tone.
  Shape shape{.headline = "Checking", .host = host(serverURL)};
  if (check) {
    if (check->problem && !check->asked) {
      // Signed out, the check sends nothing: the trov was not asked, so
      // nothing is said of whether it answers.
      shape.dot = Tone::rust;
      shape.headline = "Not signed in";
      shape.detail = *check->problem;
    } else if (check->problem) {
      shape.dot = Tone::rust;
      shape.headline = "Cannot reach the trov";
      shape.detail = *check->problem;
      shape.detailTone = Tone::rust;
    } else {
      shape.dot = Tone::moss;
      shape.headline = "Connected";
      // Without a who, the headline stands alone; with one and ms at 42, the detail ends in "42
      // ms".
      if (check->who)
        shape.detail = check->who->email + " \u00B7 " + std::to_string(check->ms) + " ms";
    }
  }
  if (source != ServerSource::builtIn)
    shape.source = "Address from " + std::string(rawValue(source));
  // front() needs the emptiness test before it.
  if (!nodes.empty()) shape.node = "On the same network as " + nodes.front().name;
  return shape;
}

ServerPanelModel::Shape ServerPanelModel::shape(const Ports& ports) {
  return shape(ports.check(), ports.source(), ports.nodes(), ports.serverURL());
}

}  // namespace trov
