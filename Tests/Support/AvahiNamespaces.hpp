#pragma once

// Real avahi-daemon processes for tests. A test runs its body in a child
// process with network and mount namespaces of its own (a private /run, a
// private system bus), so nothing reaches the machine's own interfaces and
// nothing outlives the test.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov::test {

// What a child process says back: empty when all went well, else why not;
// a skip carries this prefix.
using Outcome = std::string;
constexpr std::string_view skipPrefix = "SKIP: ";
Outcome skip(const std::string& why);

std::optional<std::string> findProgram(const std::string& name);
void writeAll(int fd, std::string_view text);
// Reads until end of file or until nothing comes for `limit`.
std::string readFrom(int fd, std::chrono::milliseconds limit, bool untilNewline = false);
// Runs `body` in a child process and hands back its outcome.
Outcome inChild(const std::function<Outcome()>& body);
bool writeFile(const std::string& path, const std::string& text);

// Programs started inside the namespaces; they end with the process that
// started them, and are stopped in reverse order.
class Programs {
 public:
  ~Programs() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) end(*it);
  }

  // `keepFd` stays open in the program; its output goes nowhere.
  pid_t spawn(const std::vector<std::string>& argv, int keepFd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) {
      if (pid > 0) pids_.push_back(pid);
      return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  void stop(pid_t pid) {
    const auto it = std::find(pids_.begin(), pids_.end(), pid);
    if (it == pids_.end()) return;
    pids_.erase(it);
    end(pid);
  }

  // Whether a program spawned here has ended (and is reaped).
  bool ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }

  // Runs a program to its end; its exit status, or -1.
  int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    pids_.pop_back();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::vector<pid_t> pids_;
};

// Makes this process's own network and mount namespaces with lo up and a
// private tmpfs on /run. Must run while the process has one thread.
Outcome enterNamespaces(Programs& programs);
// A system bus of the namespaces' own, at the path clients look for first.
Outcome startBus(Programs& programs);
void startAvahi(Programs& programs, const std::string& hostName, const std::string& interface);
// Publishes a service (the node type unless told) until the program stops.
pid_t publish(Programs& programs, const std::string& name, int port,
              const std::vector<std::string>& txt, const std::string& type = "_trov-node._tcp");

// A TCP port on every address of both families; listening or not.
class Port {
 public:
  explicit Port(bool listening) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int no = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
    if (listening) ::listen(fd_, 4);
  }
  ~Port() { ::close(fd_); }
  int number() const { return port_; }
  // Whether a connection came in.
  bool accepted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace trov::test
