#include "Platform/AppSocket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "Platform/Json.hpp"

namespace trov {

namespace fs = std::filesystem;

namespace {

// How long the listening end waits for a peer's line, and for the
// application to take a message.
constexpr auto readWithin = std::chrono::seconds(5);
constexpr auto replyWithin = std::chrono::seconds(5);

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<sockaddr_un> addressOf(const fs::path& socket) {
  const std::string text = socket.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One line without its "\n"; none when the peer closes first, sends more
// than maxLine, nothing comes before the deadline, or `wake` fires.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline,
                                    int wake = -1) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN)) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const std::size_t before = line.size();
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n', before); end != std::string::npos)
      return line.substr(0, end);
    if (line.size() > AppSocket::maxLine) return std::nullopt;
  }
}

std::string answerLine(bool ok) {
  return ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n";
}

}  // namespace

std::optional<fs::path> AppSocket::path(std::string_view group) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  if (group.empty() || group == "." || group == ".." ||
      group.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::nullopt;
  return fs::path(runtime) / (std::string(group) + ".socket");
}

std::string AppSocket::encode(const Message& message) {
  Json j = Json::object();
  if (std::holds_alternative<Activate>(message)) {
    j["message"] = "activate";
  } else if (const auto* open = std::get_if<Open>(&message)) {
    j["message"] = "open";
    j["source"] = open->source == Open::Source::dock ? "dock" : "services";
    if (open->share) j["share"] = true;
    j["paths"] = open->paths;
  } else {
    j["message"] = "clipboard";
    j["text"] = std::get<Copy>(message).text;
  }
  try {
    return json::dump(j) + "\n";
  } catch (const Json::exception& e) {
    throw JsonEncodeError(e.what());
  }
}

std::optional<AppSocket::Message> AppSocket::decode(std::string_view line) {
  try {
    const Json j = json::parse(line);
    if (!j.is_object() || !j.contains("message") || !j["message"].is_string()) return std::nullopt;
    const std::string kind = j["message"].get<std::string>();
    if (kind == "activate") return Activate{};
    if (kind == "clipboard") {
      if (!j.contains("text") || !j["text"].is_string()) return std::nullopt;
      return Copy{j["text"].get<std::string>()};
    }
    if (kind != "open" || !j.contains("source") || !j["source"].is_string() ||
        !j.contains("paths") || !j["paths"].is_array())
      return std::nullopt;
    Open open;
    const std::string source = j["source"].get<std::string>();
    if (source == "dock")
      open.source = Open::Source::dock;
    else if (source == "services")
      open.source = Open::Source::services;
    else
      return std::nullopt;
    if (j.contains("share")) {
      if (!j["share"].is_boolean()) return std::nullopt;
      open.share = j["share"].get<bool>();
    }
    for (const auto& path : j["paths"]) {
      if (!path.is_string()) return std::nullopt;
      open.paths.push_back(path.get<std::string>());
    }
    return open;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<bool> AppSocket::send(const fs::path& socket, const Message& message,
                                    Duration answerWithin) {
  const auto address = addressOf(socket);
  if (!address) return std::nullopt;
  const std::string line = encode(message);
  const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::nullopt;
  // Paths and clipboard text go only to a program of this user.
  if (!peerIsThisUser(fd.get()) || !sendAll(fd.get(), line)) return std::nullopt;
  const auto answer = readLine(
      fd.get(), std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(answerWithin));
  if (!answer) return std::nullopt;
  try {
    const Json j = json::parse(*answer);
    return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

// ---- the listening end ---------------------------------------------------------

AppSocketServer::AppSocketServer(const fs::path& socket, MainQueue& queue, Handler handler, Log log)
    : socket_(socket), queue_(queue), handler_(std::move(handler)), log_(std::move(log)) {
  const auto address = addressOf(socket_);
  if (!address) throw std::system_error(ENAMETOOLONG, std::generic_category(), socket_.string());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const auto fail = [&](const char* what) {
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
    throw std::system_error(error, std::generic_category(), what);
  };
  if (listener_ < 0 || wake_ < 0) fail("socket");
  ::unlink(socket_.c_str());
  // Made 0600 from the start: the umask covers the moment between bind and
  // chmod.
  const mode_t oldMask = ::umask(0177);
  const int bound =
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(oldMask);
  if (bound != 0) fail("bind");
  if (::chmod(socket_.c_str(), 0600) != 0 || ::listen(listener_, 16) != 0) {
    ::unlink(socket_.c_str());
    fail("listen");
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

AppSocketServer::~AppSocketServer() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::unlink(socket_.c_str());
  ::close(listener_);
  ::close(wake_);
}

void AppSocketServer::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve(connection, stop);
    ::close(connection);
  }
}

void AppSocketServer::serve(int connection, std::stop_token stop) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != ::geteuid()) {
    if (log_)
      log_("Refused a connection from another user (uid " + std::to_string(peer.uid) +
           ") on the application's socket");
    return;
  }
  const auto line = readLine(connection, std::chrono::steady_clock::now() + readWithin, wake_);
  if (!line) return;
  const auto message = AppSocket::decode(*line);
  if (!message) {
    sendAll(connection, answerLine(false));
    return;
  }

  struct Answer {
    std::mutex lock;
    std::condition_variable_any given;
    std::optional<bool> ok;
  };
  auto answer = std::make_shared<Answer>();
  Reply reply = [answer](bool ok) {
    std::lock_guard guard(answer->lock);
    if (!answer->ok) answer->ok = ok;
    answer->given.notify_all();
  };
  queue_.post([this, alive = std::weak_ptr<int>(alive_), message = *message, reply] {
    if (alive.lock() && handler_)
      handler_(message, reply);
    else
      reply(false);
  });
  bool ok = false;
  {
    std::unique_lock guard(answer->lock);
    answer->given.wait_for(guard, stop, replyWithin, [&] { return answer->ok.has_value(); });
    ok = answer->ok.value_or(false);
  }
  sendAll(connection, answerLine(ok));
}

}  // namespace trov
