#include "Platform/Clipboard.hpp"

#include <cstdlib>

#include "Platform/Json.hpp"
#include "Platform/LineSocket.hpp"

namespace trov {

SocketClipboard::SocketClipboard(std::optional<std::filesystem::path> socket, Duration answerWithin)
    : socket_(std::move(socket)), answerWithin_(answerWithin) {}

std::optional<std::filesystem::path> SocketClipboard::applicationSocket(std::string_view group) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  if (group.empty() || group == "." || group == ".." ||
      group.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::nullopt;
  return std::filesystem::path(runtime) / (std::string(group) + ".socket");
}

std::string SocketClipboard::message(std::string_view text) {
  Json j = Json::object();
  j["message"] = "clipboard";
  j["text"] = std::string(text);
  return json::dump(j) + "\n";
}

bool SocketClipboard::setText(const std::string& text) {
  if (!socket_) return false;
  std::string line;
  try {
    line = message(text);
  } catch (const std::exception&) {
    return false;  // text that is not UTF-8 cannot travel as JSON
  }
  // The text may be a link that opens a share; only a program of this user gets it.
  const auto answer = exchangeLine(*socket_, line, answerWithin_);
  if (!answer) return false;
  try {
    const Json j = json::parse(*answer);
    return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace trov
