// The Avahi adapter against real avahi-daemon processes. Each test runs in a
// child process with its own network and mount namespaces (a private /run,
// a private system bus), so nothing reaches the machine's own interfaces
// and nothing outlives the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ServiceDiscovery.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

// What a child process says back: empty when all went well, else why not;
// a skip carries this prefix.
using Outcome = std::string;
constexpr std::string_view skipPrefix = "SKIP: ";

Outcome skip(const std::string& why) {
  return std::string(skipPrefix) + why;
}

const char* const nodeType = "_trov-node._tcp";

std::optional<std::string> findProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until end of file or until nothing comes for `limit`.
std::string readFrom(int fd, std::chrono::milliseconds limit, bool untilNewline = false) {
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return text;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (untilNewline && text.find('\n') != std::string::npos) return text;
  }
}

// Runs `body` in a child process and hands back its outcome.
Outcome inChild(const std::function<Outcome()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return "fork: " + std::string(std::strerror(errno));
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(120);  // only a guard against a hang; the work takes seconds
    Outcome outcome;
    try {
      outcome = body();
    } catch (const std::exception& e) {
      outcome = std::string("exception: ") + e.what();
    }
    writeAll(out[1], outcome.empty() ? "ok" : outcome);
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string said = readFrom(out[0], 180s);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status))
    return "the test's process ended by signal " + std::to_string(WTERMSIG(status)) + " (" + said +
           ")";
  return said == "ok" ? "" : said;
}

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

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// Makes this process's own network and mount namespaces with lo up and a
// private tmpfs on /run. Must run while the process has one thread.
Outcome enterNamespaces(Programs& programs) {
  for (const char* name : {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish"})
    if (!findProgram(name)) return skip(std::string(name) + " is not installed");
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return skip("cannot make network and mount namespaces: " + std::string(std::strerror(errno)));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make mounts private: " + std::string(std::strerror(errno));
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    return "cannot mount a tmpfs on /run: " + std::string(std::strerror(errno));
  if (programs.run({*findProgram("ip"), "link", "set", "lo", "up"}) != 0)
    return "cannot bring lo up";
  return {};
}

// A system bus of the namespaces' own, at the path clients look for first.
Outcome startBus(Programs& programs) {
  ::mkdir("/run/dbus", 0755);
  const std::string config = "/run/trov-test-bus.conf";
  if (!writeFile(config, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)"))
    return "cannot write the bus configuration";
  int address[2];
  if (::pipe2(address, O_CLOEXEC) != 0) return "pipe failed";
  programs.spawn({*findProgram("dbus-daemon"), "--config-file=" + config, "--nofork", "--nopidfile",
                  "--print-address=" + std::to_string(address[1])},
                 address[1]);
  ::close(address[1]);
  // The bus prints its address once it listens.
  const std::string said = readFrom(address[0], 10s, true);
  ::close(address[0]);
  if (said.empty()) return "the private system bus did not start";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
  return {};
}

void startAvahi(Programs& programs, const std::string& hostName, const std::string& interface) {
  const std::string config = "/run/trov-test-avahi.conf";
  writeFile(config, "[server]\nhost-name=" + hostName +
                        "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=" + interface +
                        "\nenable-dbus=yes\n"
                        "[wide-area]\nenable-wide-area=no\n"
                        "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
  programs.spawn({*findProgram("avahi-daemon"), "-f", config, "--no-drop-root", "--no-chroot",
                  "--no-rlimits"});
}

pid_t publish(Programs& programs, const std::string& name, int port,
              const std::vector<std::string>& txt) {
  std::vector<std::string> argv{*findProgram("avahi-publish"), "-s", name, nodeType,
                                std::to_string(port)};
  argv.insert(argv.end(), txt.begin(), txt.end());
  return programs.spawn(argv);
}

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

// What the adapter reported, for the test thread to wait on.
class Watch {
 public:
  ServiceBrowser::StateHandler states() {
    return [this](ServiceBrowser::State state, const std::optional<DiscoveryError>& error) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      if (error) errors_.push_back(*error);
      changed_.notify_all();
    };
  }
  ServiceBrowser::ResultsHandler results() {
    return [this](const std::vector<BrowseResult>& results) {
      std::lock_guard lock(mutex_);
      results_ = results;
      changed_.notify_all();
    };
  }
  ServiceConnection::Handler connection() {
    return [this](const ServiceConnection::Update& update) {
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
      changed_.notify_all();
    };
  }

  bool sawState(ServiceBrowser::State state) {
    return until([&] { return std::count(states_.begin(), states_.end(), state) > 0; });
  }
  // The named result once it carries a TXT record.
  std::optional<BrowseResult> resolved(const std::string& name) {
    std::optional<BrowseResult> found;
    until([&] {
      for (const auto& r : results_)
        if (r.endpoint.name == name && r.txt) found = r;
      return found.has_value();
    });
    return found;
  }
  bool gone(const std::string& name) {
    return until([&] {
      return std::none_of(results_.begin(), results_.end(),
                          [&](const BrowseResult& r) { return r.endpoint.name == name; });
    });
  }
  // The first report after preparing.
  std::optional<ServiceConnection::Update> outcome() {
    std::optional<ServiceConnection::Update> found;
    until([&] {
      for (const auto& u : updates_)
        if (u.state != ServiceConnection::State::setup &&
            u.state != ServiceConnection::State::preparing)
          found = u;
      return found.has_value();
    });
    return found;
  }
  // What the browser saw, to explain a result that never came.
  std::string seen() {
    std::lock_guard lock(mutex_);
    std::string text = " (results:";
    for (const auto& r : results_) text += " [" + r.endpoint.name + (r.txt ? " with TXT]" : "]");
    for (const auto& e : errors_) text += " error [" + e.description + "]";
    return text + ")";
  }
  std::string errors() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& e : errors_) text += " [" + e.description + "]";
    return text;
  }

 private:
  bool until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServiceBrowser::State> states_;
  std::vector<DiscoveryError> errors_;
  std::vector<BrowseResult> results_;
  std::vector<ServiceConnection::Update> updates_;
};

// Connects to a result's endpoint and hands back the outcome.
std::optional<ServiceConnection::Update> connect(ServiceDiscovery& discovery,
                                                 const BrowseResult& result) {
  Watch watch;
  auto connection = discovery.connection(result.endpoint, 6s);
  connection->start(watch.connection());
  return watch.outcome();
}

void expectOutcome(const Outcome& outcome) {
  if (outcome.rfind(skipPrefix, 0) == 0) GTEST_SKIP() << outcome.substr(skipPrefix.size());
  EXPECT_EQ(outcome, "");
}

TEST(AvahiDiscoveryTests, FindsAServiceWithItsTxtAndProvesItsAddress) {
  expectOutcome(inChild([]() -> Outcome {
    Programs programs;
    if (Outcome o = enterNamespaces(programs); !o.empty()) return o;
    if (Outcome o = startBus(programs); !o.empty()) return o;

    auto discovery = makeAvahiDiscovery();
    Watch watch;
    auto browser = discovery->browser(nodeType);
    browser->start(watch.states(), watch.results());
    // No daemon yet: the browser waits, and starts once the daemon comes.
    if (!watch.sawState(ServiceBrowser::State::waiting)) return "no wait without a daemon";
    startAvahi(programs, "trov-test-lo", "lo");
    if (!watch.sawState(ServiceBrowser::State::ready))
      return "not ready once the daemon ran:" + watch.errors();

    Port open(true), closed(false);
    const pid_t store = publish(programs, "Store Node", open.number(),
                                {"host=node1.example.com", "port=8443", "api=yes"});
    publish(programs, "Closed Node", closed.number(), {"host=closed.example.com", "flag"});

    const auto found = watch.resolved("Store Node");
    if (!found)
      return "Store Node was not found" + watch.seen() +
             (programs.ended(store) ? " and its publisher had ended" : "");
    if (found->endpoint.type != nodeType || found->endpoint.interfaceName != "lo")
      return "wrong endpoint: " + found->endpoint.type + " on " + found->endpoint.interfaceName;
    if (*found->txt != TxtRecord{{"host", "node1.example.com"}, {"port", "8443"}, {"api", "yes"}})
      return "wrong TXT record";

    const auto reached = connect(*discovery, *found);
    if (!reached || reached->state != ServiceConnection::State::ready)
      return "the connection to Store Node was not ready";
    if (!reached->remoteHost ||
        (*reached->remoteHost != "127.0.0.1" && *reached->remoteHost != "::1"))
      return "unexpected address " + reached->remoteHost.value_or("(none)");
    if (!open.accepted()) return "the node's port saw no connection";

    // Nothing listens: not reachable yet, which is a wait, not a failure.
    const auto shut = watch.resolved("Closed Node");
    if (!shut || shut->txt->at("flag") != "") return "Closed Node was not found with its TXT";
    const auto refused = connect(*discovery, *shut);
    if (!refused || refused->state != ServiceConnection::State::waiting || !refused->error ||
        refused->error->code != ECONNREFUSED)
      return "a refused connection did not wait";

    programs.stop(store);
    if (!watch.gone("Store Node")) return "Store Node did not leave";
    return {};
  }));
}

TEST(AvahiDiscoveryTests, SeesANodeThatAnotherDaemonPublishesAcrossALink) {
  expectOutcome(inChild([]() -> Outcome {
    Programs programs;
    if (Outcome o = enterNamespaces(programs); !o.empty()) return o;

    // The far side: a second process in namespaces of its own, joined to
    // this one by a veth pair once it has made them.
    int toFar[2], fromFar[2];
    if (::pipe2(toFar, O_CLOEXEC) != 0 || ::pipe2(fromFar, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t far = ::fork();
    if (far == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(toFar[1]);
      ::close(fromFar[0]);
      Programs farPrograms;
      Outcome o = enterNamespaces(farPrograms);
      writeAll(fromFar[1], o.empty() ? "made\n" : o + "\n");
      if (!o.empty()) ::_exit(0);
      if (readFrom(toFar[0], 30s, true).empty()) ::_exit(0);
      const std::string ip = *findProgram("ip");
      // Only the link-local IPv6 address the kernel gives the link: the
      // address found must carry its zone to be reachable at all.
      if (farPrograms.run({ip, "link", "set", "trov-far", "up"}) != 0) {
        writeAll(fromFar[1], "cannot set up the far end\n");
        ::_exit(0);
      }
      if (Outcome bus = startBus(farPrograms); !bus.empty()) {
        writeAll(fromFar[1], bus + "\n");
        ::_exit(0);
      }
      startAvahi(farPrograms, "trov-test-far", "trov-far");
      // avahi-publish gives up without a running daemon: wait for it first.
      auto farDiscovery = makeAvahiDiscovery();
      Watch farWatch;
      auto farBrowser = farDiscovery->browser(nodeType);
      farBrowser->start(farWatch.states(), farWatch.results());
      if (!farWatch.sawState(ServiceBrowser::State::ready)) {
        writeAll(fromFar[1], "the far daemon did not start\n");
        ::_exit(0);
      }
      Port open(true);
      publish(farPrograms, "Far Node", open.number(), {"host=far.example.com", "port=8443"});
      writeAll(fromFar[1], "published\n");
      readFrom(toFar[0], 120s);  // until the near side closes the pipe
      ::_exit(0);
    }
    ::close(toFar[0]);
    ::close(fromFar[1]);
    struct CloseOnExit {
      int fd;
      pid_t pid;
      ~CloseOnExit() {
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    } farEnds{toFar[1], far};

    const std::string made = readFrom(fromFar[0], 30s, true);
    if (made != "made\n") return made.empty() ? "the far side did not start" : made;
    const std::string ip = *findProgram("ip");
    if (programs.run({ip, "link", "add", "trov-near", "type", "veth", "peer", "name", "trov-far",
                      "netns", std::to_string(far)}) != 0)
      return skip("this kernel cannot make a veth pair");
    if (programs.run({ip, "link", "set", "trov-near", "up"}) != 0)
      return "cannot set up the near end";
    writeAll(toFar[1], "go\n");
    if (Outcome o = startBus(programs); !o.empty()) return o;
    startAvahi(programs, "trov-test-near", "trov-near");

    auto discovery = makeAvahiDiscovery();
    Watch watch;
    auto browser = discovery->browser(nodeType);
    browser->start(watch.states(), watch.results());
    if (!watch.sawState(ServiceBrowser::State::ready)) return "not ready:" + watch.errors();

    const auto found = watch.resolved("Far Node");
    if (!found) return "Far Node was not seen; far side said: " + readFrom(fromFar[0], 100ms);
    if (found->endpoint.interfaceName != "trov-near") return "seen on the wrong interface";
    if (found->txt->at("host") != "far.example.com") return "wrong TXT record";

    const auto reached = connect(*discovery, *found);
    if (!reached || reached->state != ServiceConnection::State::ready || !reached->remoteHost)
      return "the connection to Far Node was not ready";
    const std::string& host = *reached->remoteHost;
    if (host.rfind("fe80:", 0) != 0 || !host.ends_with("%trov-near"))
      return "unexpected address " + host;
    ::close(fromFar[0]);
    return {};
  }));
}

}  // namespace
}  // namespace trov
