/*
 * Puts text on the desktop clipboard by passing it to AppSocket as a Copy message. setText() does
 * the exchange, and a missing socket or an exception becomes false.
 */
#include "Platform/Clipboard.hpp"

#include "Platform/AppSocket.hpp"

namespace trov {

SocketClipboard::SocketClipboard(std::optional<std::filesystem::path> socket, Duration answerWithin)
    : socket_(std::move(socket)), answerWithin_(answerWithin) {}

std::optional<std::filesystem::path> SocketClipboard::applicationSocket(std::string_view group) {
  return AppSocket::path(group);
}

std::string SocketClipboard::message(std::string_view text) {
  return AppSocket::encode(AppSocket::Copy{std::string(text)});
}

bool SocketClipboard::setText(const std::string& text) {
  if (!socket_) return false;
  try {
    // Only a result equal to true counts as copied.
    return AppSocket::send(*socket_, AppSocket::Copy{text}, answerWithin_) == true;
  } catch (const std::exception&) {
    return false;  // text that is not UTF-8 cannot travel as JSON
  }
}

}  // namespace trov
