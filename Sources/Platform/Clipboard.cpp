#include "Platform/Clipboard.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/Json.hpp"

namespace trov {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One line of the answer, without its "\n"; none when the peer closes
// first, sends too much or is not heard from before the deadline.
std::optional<std::string> readLine(int fd, MonoTime deadline) {
  static constexpr std::size_t most = 4096;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > most) return std::nullopt;
  }
}

}  // namespace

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
  const std::string path = socket_->string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  std::string line;
  try {
    line = message(text);
  } catch (const std::exception&) {
    return false;  // text that is not UTF-8 cannot travel as JSON
  }

  const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return false;
  // The text may be a link that opens a share; only a program of this user gets it.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
    return false;
  if (!sendAll(fd.get(), line)) return false;

  const auto answer = readLine(fd.get(), std::chrono::steady_clock::now() + answerWithin_);
  if (!answer) return false;
  try {
    const Json j = json::parse(*answer);
    return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace trov
