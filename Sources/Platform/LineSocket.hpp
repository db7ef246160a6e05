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

namespace trov {

// Local sockets that carry one line each way: a request ended by "\n", then
// an answer ended by "\n". Only programs of the same user take part: each
// side checks the other's credentials (SO_PEERCRED).

// Sends `line` (its "\n" included) to the socket at `path` and waits up to
// `within` for the answer, given without its "\n". None when nobody
// listens, the peer is another user, or no answer comes in time.
std::optional<std::string> exchangeLine(const std::filesystem::path& path, std::string_view line,
                                        Duration within);

// Listens at a path in a folder only the user may enter (made 0700), and
// answers each request on a thread of its own, so a slow answer never holds
// up another caller. A stale socket left by a killed program is replaced;
// destroying the server stops it and removes the socket.
class LineSocketServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // Throws FileError when the socket cannot be made.
  LineSocketServer(std::filesystem::path path, Handler handler);
  ~LineSocketServer();
  LineSocketServer(const LineSocketServer&) = delete;
  LineSocketServer& operator=(const LineSocketServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();

  std::filesystem::path path_;
  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  int running_ = 0;  // answers being made
  std::thread thread_;
};

}  // namespace trov
