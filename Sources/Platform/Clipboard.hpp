#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace trov {

// The desktop's clipboard, as far as a program puts text on it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces what the clipboard holds with plain text; false when it could not.
  virtual bool setText(const std::string& text) = 0;
};

// The clipboard of a program without a display of its own: the text goes to
// the running application, which owns the desktop clipboard, over the
// application's socket. One exchange per copy, each a single line of JSON
// ended by "\n":
//
//   sent:      {"message":"clipboard","text":"<the text>"}
//   answered:  {"ok":true}     once the text is on the clipboard
//              {"ok":false}    when it could not be put there
//
// The copy counts only with {"ok":true}. No socket, nobody listening, a peer
// of another user, a closed connection or no answer within the wait all
// leave the clipboard untouched and give false.
class SocketClipboard final : public Clipboard {
 public:
  explicit SocketClipboard(std::optional<std::filesystem::path> socket,
                           Duration answerWithin = std::chrono::seconds(2));

  // The application's socket: $XDG_RUNTIME_DIR/<group>.socket, where group
  // is the application group all the programs of one install share; none
  // without an absolute XDG_RUNTIME_DIR or without a usable group name.
  static std::optional<std::filesystem::path> applicationSocket(std::string_view group);

  // The line sent for `text`, its "\n" included.
  static std::string message(std::string_view text);

  bool setText(const std::string& text) override;

 private:
  std::optional<std::filesystem::path> socket_;
  Duration answerWithin_;
};

}  // namespace trov
