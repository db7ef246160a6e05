#include "Platform/LineSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Files.hpp"

namespace trov {
namespace {

constexpr std::size_t kMostBytes = 1 << 20;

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

std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
  const std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool sameUser(int fd) {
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

// One line without its "\n"; none when the peer closes first, sends too
// much or is not heard from before the deadline (none: no deadline).
std::optional<std::string> readLine(int fd, std::optional<MonoTime> deadline) {
  std::string line;
  for (;;) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > kMostBytes) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> exchangeLine(const std::filesystem::path& path, std::string_view line,
                                        Duration within) {
  const auto address = addressOf(path);
  if (!address) return std::nullopt;
  const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::nullopt;
  if (!sameUser(fd.get()) || !sendAll(fd.get(), line)) return std::nullopt;
  return readLine(fd.get(), std::chrono::steady_clock::now() + within);
}

LineSocketServer::LineSocketServer(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  const auto address = addressOf(path_);
  if (!address) throw FileError("The socket path " + path_.string() + " is too long", ENAMETOOLONG);
  createFolder(path_.parent_path(), 0700);
  // A socket nobody answers on is what a killed program leaves behind.
  if (std::filesystem::exists(std::filesystem::symlink_status(path_)) &&
      !exchangeLine(path_, "\n", std::chrono::milliseconds(200)))
    ::unlink(path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    throw FileError("Could not listen at " + path_.string() + ": " + std::strerror(error), error);
  }
  thread_ = std::thread([this] { serve(); });
}

LineSocketServer::~LineSocketServer() {
  const char byte = 0;
  [[maybe_unused]] const auto wrote = ::write(wake_[1], &byte, 1);
  thread_.join();
  // Wait for the answers still being written.
  std::unique_lock lock(doneMutex_);
  doneChanged_.wait(lock, [&] { return running_ == 0; });
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void LineSocketServer::serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!sameUser(fd)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(doneMutex_);
      ++running_;
    }
    std::thread([this, fd] {
      const Descriptor connection(fd);
      if (const auto request =
              readLine(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10));
          request && !request->empty()) {
        std::string answer;
        try {
          answer = handler_(*request);
        } catch (const std::exception&) {
          answer = std::string("{\"ok\":false}");
        }
        sendAll(fd, answer + "\n");
      } else {
        sendAll(fd, "\n");  // answers a liveness probe
      }
      std::lock_guard lock(doneMutex_);
      --running_;
      doneChanged_.notify_all();
    }).detach();
  }
}

}  // namespace trov
