#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/LineSocket.hpp"
#include "Platform/MainQueue.hpp"

namespace trov {

// The running application's socket, through which the other programs of one
// install reach it: a second launch hands over its files or asks it to come
// forward, and the extensions hand it text for the clipboard. A Unix stream
// socket at $XDG_RUNTIME_DIR/<group>.socket (mode 0600), where <group> is the
// application group all the programs share. Both ends check that the peer
// runs as the same user (SO_PEERCRED) and drop it otherwise.
//
// One exchange per connection, each a single line of JSON (UTF-8) ended by
// "\n":
//
//   sent:      {"message":"activate"}
//              {"message":"open","source":"dock","paths":["/abs/a","/abs/b"]}
//              {"message":"open","source":"services","share":true,"paths":[…]}
//              {"message":"clipboard","text":"<the text>"}
//   answered:  {"ok":true}   once the running copy has taken the message
//              {"ok":false}  when it could not, or did not understand it
//
// "source" is "dock" (files opened with the application) or "services" (the
// file manager's add and share actions); "share" is false when left out.
// Paths are absolute. Unknown keys are ignored.
namespace AppSocket {

struct Activate {
  bool operator==(const Activate&) const = default;
};
struct Open {
  enum class Source { dock, services };
  Source source = Source::dock;
  std::vector<std::string> paths{};
  bool share = false;
  bool operator==(const Open&) const = default;
};
struct Copy {
  std::string text;
  bool operator==(const Copy&) const = default;
};
using Message = std::variant<Activate, Open, Copy>;

// $XDG_RUNTIME_DIR/<group>.socket; none without an absolute XDG_RUNTIME_DIR
// or with a group that is no plain file name.
std::optional<std::filesystem::path> path(std::string_view group);

// The line for a message, its "\n" included; throws JsonEncodeError for text that
// is not UTF-8.
std::string encode(const Message& message);
// None for anything that is not one of the messages above.
std::optional<Message> decode(std::string_view line);

// Sends one message to the running copy and waits up to `answerWithin` for
// its answer. None when nobody of this user listens there (no socket, no
// listener, a peer of another user) or no answer came; else the answer.
std::optional<bool> send(const std::filesystem::path& socket, const Message& message,
                         Duration answerWithin = std::chrono::seconds(5));

}  // namespace AppSocket

// The listening end, in the running copy. Every message it reads is handed
// to `handler` on the main queue, with the reply to give, which may be given
// later from any thread. A reply not given within a few seconds answers
// {"ok":false}.
class AppSocketServer {
 public:
  using Reply = std::function<void(bool ok)>;
  using Handler = std::function<void(const AppSocket::Message& message, Reply reply)>;
  // Lines for the log: a refused peer.
  using Log = std::function<void(const std::string& line)>;

  // Replaces whatever lies at `socket` (the caller holds the single-instance
  // lock, so nobody else listens there) and listens. Throws FileError when
  // it cannot.
  AppSocketServer(const std::filesystem::path& socket, MainQueue& queue, Handler handler,
                  Log log = {});
  // Stops listening and removes the socket.
  ~AppSocketServer();
  AppSocketServer(const AppSocketServer&) = delete;
  AppSocketServer& operator=(const AppSocketServer&) = delete;

  const std::filesystem::path& socket() const { return server_->path(); }

 private:
  struct Waiting;
  std::string answer(const std::string& line);

  MainQueue& queue_;
  Handler handler_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::shared_ptr<Waiting> waiting_;
  std::unique_ptr<LineSocketServer> server_;  // last: stops before the rest goes
};

}  // namespace trov
