/*
 * Exchanges one line each way over Unix stream sockets, for the asking and the answering side. A
 * caller connects, checks the listener's user, sends its line and reads until the newline or the
 * deadline. The server's listener thread accepts connections and gives each admitted one a
 * detached thread that reads the request, calls the handler and sends the answer. A pipe made
 * readable at shutdown ends the listener's wait and the request reads, and a count of running
 * answers lets the destructor wait before the members go.
 */
#include "Platform/LineSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Files.hpp"
#include "Platform/Problems.hpp"

namespace trov {
namespace {

// None when the path is empty or does not fit with its closing NUL. On Linux sun_path holds 108
// bytes, so the longest path taken has 107; copying size + 1 brings the NUL along.
std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
  const std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::optional<ucred> peerOf(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer;
}

std::optional<unsigned> peerUid(int fd) {
  const auto peer = peerOf(fd);
  return peer ? std::optional<unsigned>(peer->uid) : std::nullopt;
}

// When the credentials cannot be read the optional is empty, and an empty optional equals no uid,
// so the answer is false.
bool sameUser(int fd) {
  return peerUid(fd) == ::geteuid();
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here rather than a SIGPIPE, which by default ends the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One line without its "\n"; none when the peer closes first, sends too
// much, is not heard from before the deadline, or `wake` becomes readable.
std::optional<std::string> readLine(int fd, MonoTime deadline, int wake = -1) {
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
    // Earlier bytes are known to hold no newline, so the search starts at the new ones. Bytes
    // after the newline are dropped: a connection carries one line each way.
    if (const auto end = line.find('\n', before); end != std::string::npos)
      return line.substr(0, end);
    if (line.size() > maxLineBytes) return std::nullopt;
  }
}

// A socket connected to the listener at `path`; none when nobody listens.
UniqueFd connectTo(const std::filesystem::path& path) {
  const auto address = addressOf(path);
  if (!address) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return UniqueFd();
  return fd;
}

}  // namespace

std::optional<int> listenerProcess(const std::filesystem::path& path) {
  const UniqueFd fd = connectTo(path);
  if (!fd) return std::nullopt;
  // The credentials of a connected peer are those it had when it began to listen.
  const auto peer = peerOf(fd.get());
  if (!peer || peer->uid != ::geteuid() || peer->pid <= 0) return std::nullopt;
  return peer->pid;
}

std::optional<std::string> exchangeLine(const std::filesystem::path& path, std::string_view line,
                                        Duration within) {
  const UniqueFd fd = connectTo(path);
  if (!fd) return std::nullopt;
  // What is sent goes only to a program of this user.
  if (!sameUser(fd.get()) || !sendAll(fd.get(), line)) return std::nullopt;
  return readLine(fd.get(), std::chrono::steady_clock::now() + within);
}

// The probe comes before bind. A live server answers a bare newline with another, which arrives as
// an empty string but still a value, so its socket stays and bind fails. symlink_status does not
// follow links, so a dangling link is found and unlinked too.
LineSocketServer::LineSocketServer(std::filesystem::path path, Handler handler, Options options)
    : path_(std::move(path)), handler_(std::move(handler)), refused_(std::move(options.refused)) {
  const auto address = addressOf(path_);
  if (!address) throw FileError("The socket path " + path_.string() + " is too long", ENAMETOOLONG);
  if (options.privateFolder) createFolder(path_.parent_path(), 0700);
  // A socket nobody answers on is what a killed program leaves behind.
  if (std::filesystem::exists(std::filesystem::symlink_status(path_)) &&
      !exchangeLine(path_, "\n", std::chrono::milliseconds(200)))
    ::unlink(path_.c_str());
  const auto fail = [&](const std::string& what) {
    const int error = errno;
    throw FileError("Could not " + what + " at " + path_.string() + ": " + std::strerror(error),
                    error);
  };
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) fail("make a socket");
  // 0600 from the start: the umask covers the moment between bind and chmod.
  const mode_t oldMask = ::umask(0177);
  const int bound =
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(oldMask);
  if (bound != 0) fail("listen");
  if (::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_.get(), 16) != 0) {
    // From here the socket file is this server's own, and a constructor that throws runs no
    // destructor, so the file is removed here. unlink may overwrite errno, which fail reads, so
    // the first error is put back.
    const int error = errno;
    ::unlink(path_.c_str());
    errno = error;
    fail("listen");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::unlink(path_.c_str());
    errno = error;
    fail("listen");
  }
  wakeRead_.reset(wake[0]);
  wakeWrite_.reset(wake[1]);
  thread_ = std::thread([this] { guardThread("The socket listener", [this] { serve(); }); });
}

LineSocketServer::~LineSocketServer() {
  // The byte is never read, so the pipe stays readable for the listener and for the threads still
  // reading requests. Joining the listener first means running_ can no longer grow, so the wait
  // for 0 is final.
  const char byte = 0;
  [[maybe_unused]] const auto wrote = ::write(wakeWrite_.get(), &byte, 1);
  thread_.join();
  // Wait for the answers still being made; the wake byte cuts short their reads.
  std::unique_lock lock(doneMutex_);
  doneChanged_.wait(lock, [&] { return running_ == 0; });
  ::unlink(path_.c_str());
}

void LineSocketServer::serve() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    if (const auto uid = peerUid(connection.get()); uid != ::geteuid()) {
      if (refused_ && uid) refused_(*uid);
      continue;
    }
    {
      std::lock_guard lock(doneMutex_);
      // Counted before the thread starts; if counted inside it, the destructor could see 0 while
      // an answer was about to begin.
      ++running_;
    }
    std::thread([this, connection = std::move(connection)] {
      guardThread("A socket connection", [&] {
        const int fd = connection.get();
        if (const auto request = readLine(
                fd, std::chrono::steady_clock::now() + std::chrono::seconds(10), wakeRead_.get());
            request && !request->empty()) {
          std::string answer;
          try {
            answer = handler_(*request);
          } catch (const std::exception&) {
            answer = std::string("{\"ok\":false}");
          }
          sendAll(fd, answer + "\n");
        } else if (request) {
          sendAll(fd, "\n");  // answers a liveness probe
        }
      });
      // Notified under the lock: otherwise the destructor could see 0 and destroy the condition
      // variable before notify_all is called.
      std::lock_guard lock(doneMutex_);
      --running_;
      doneChanged_.notify_all();
    }).detach();
  }
}

}  // namespace trov
