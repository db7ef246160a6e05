/*
 * Exchanges one line with the host per question; no socket path, no reply, or a reply that is not
 * a JSON object gives an empty optional.
 */
#include "TrovProvider/FinderControl.hpp"

#include <cstdlib>

#include "Platform/Json.hpp"
#include "Platform/LineSocket.hpp"

namespace trov {

std::optional<std::filesystem::path> FinderControl::standardSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return std::filesystem::path(runtime) / "trov-finder" / "control";
}

FinderControl::FinderControl(std::optional<std::filesystem::path> socket)
    : socket_(std::move(socket)) {}

std::optional<Json> FinderControl::ask(const Json& request, Duration within) const {
  if (!socket_) return std::nullopt;
  const auto answer = exchangeLine(*socket_, request.dump() + "\n", within);
  if (!answer) return std::nullopt;
  // With `false`, malformed text parses to a discarded value instead of throwing, and the object
  // check below turns that away too.
  Json json = Json::parse(*answer, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  return json;
}

bool FinderControl::isRunning() const {
  // An empty line is enough, as whatever comes back counts unparsed.
  return socket_ && exchangeLine(*socket_, "\n", std::chrono::seconds(2)).has_value();
}

}  // namespace trov
