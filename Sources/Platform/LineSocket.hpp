#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/Clock.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov {

// Local sockets that carry one line each way: a request ended by "\n", then
// an answer ended by "\n". Only programs of the same user take part: each
// side checks the other's credentials (SO_PEERCRED).

// The longest line either end reads.
inline constexpr std::size_t maxLineBytes = 8u << 20;

// Sends `line` (its "\n" included) to the socket at `path` and waits up to
// `within` for the answer, given without its "\n". None when nobody
// listens, the peer is another user, or no answer comes in time.
std::optional<std::string> exchangeLine(const std::filesystem::path& path, std::string_view line,
                                        Duration within);

// The process that listens at `path`, when it runs as this user; none when
// nobody listens there. Sends nothing: the listener sees a connection that
// closes at once.
std::optional<int> listenerProcess(const std::filesystem::path& path);

// Listens at `path` and answers each request on a thread of its own, so a
// slow answer never holds up another caller. The socket is made 0600; a
// stale one left by a killed program (or any other file there) is replaced.
// Destroying the server stops it, lets the answers being made end, and
// removes the socket.
class LineSocketServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  struct Options {
    // Makes the socket's folder 0700 first; off where the folder is not ours
    // to change (the runtime folder).
    bool privateFolder = true;
    // Told of each peer refused for running as another user.
    std::function<void(unsigned uid)> refused;
  };

  // Throws FileError when the socket cannot be made.
  LineSocketServer(std::filesystem::path path, Handler handler, Options options);
  LineSocketServer(std::filesystem::path path, Handler handler)
      : LineSocketServer(std::move(path), std::move(handler), Options{}) {}
  ~LineSocketServer();
  LineSocketServer(const LineSocketServer&) = delete;
  LineSocketServer& operator=(const LineSocketServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();

  std::filesystem::path path_;
  Handler handler_;
  std::function<void(unsigned uid)> refused_;
  UniqueFd listener_;
  UniqueFd wakeRead_;  // readable once the server stops, for every thread that waits
  UniqueFd wakeWrite_;
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  int running_ = 0;  // answers being made
  std::thread thread_;
};

}  // namespace trov
