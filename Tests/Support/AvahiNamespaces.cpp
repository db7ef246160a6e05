/*
 * Runs a test body in a forked child and sets up a private network, /run, system bus and
 * avahi-daemon for it. Inside the child the order matters: enterNamespaces, then startBus, then
 * startAvahi, then publish, since each step relies on what the one before left in place. The
 * processes are kept in the caller's Programs, which stops them when it is destroyed. Failures
 * travel as an Outcome text, which inChild carries back to the parent over a pipe.
 */
#include "Support/AvahiNamespaces.hpp"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace trov::test {

using namespace std::chrono_literals;

Outcome skip(const std::string& why) {
  return std::string(skipPrefix) + why;
}

// Gives a full path because Programs::spawn uses execv, which does not search PATH. The first
// folder with an executable match wins.
std::optional<std::string> findProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take part of the text, so the loop goes on with the rest; an error other than
    // EINTR ends it silently.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until end of file or until nothing comes for `limit`.
std::string readFrom(int fd, std::chrono::milliseconds limit, bool untilNewline) {
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit starts afresh with every wait, so a slow but steady writer can keep this going for
    // longer than the limit.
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
  // Close-on-exec keeps programs spawned by the body from holding the write end, which would delay
  // the parent's end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return "fork: " + std::string(std::strerror(errno));
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(120);  // only a guard against a hang; the work takes seconds
    Outcome outcome;
    try {
      // A Programs local to the body is destroyed on return, which stops its processes; the _exit
      // below runs no destructors.
      outcome = body();
    } catch (const std::exception& e) {
      outcome = std::string("exception: ") + e.what();
    }
    writeAll(out[1], outcome.empty() ? "ok" : outcome);
    ::_exit(0);
  }
  ::close(out[1]);
  // Longer than the child's 120-second alarm, so a hung child is ended first and its closed pipe
  // ends the read.
  const std::string said = readFrom(out[0], 180s);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by the alarm shows up here, as SIGALRM.
  if (!WIFEXITED(status))
    return "the test's process ended by signal " + std::to_string(WTERMSIG(status)) + " (" + said +
           ")";
  return said == "ok" ? "" : said;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// Makes this process's own network and mount namespaces with lo up and a
// private tmpfs on /run. Must run while the process has one thread.
Outcome enterNamespaces(Programs& programs) {
  // Checked up front because the later steps dereference findProgram without testing it.
  for (const char* name : {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish"})
    if (!findProgram(name)) return skip(std::string(name) + " is not installed");
  // Being refused here, usually for lack of privileges, skips the test; the failures after it
  // count as real errors.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return skip("cannot make network and mount namespaces: " + std::string(std::strerror(errno)));
  // Mounts can still be shared with the parent namespace after unshare; without this the tmpfs
  // could appear over the machine's own /run.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make mounts private: " + std::string(std::strerror(errno));
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    return "cannot mount a tmpfs on /run: " + std::string(std::strerror(errno));
  // A new network namespace starts with its loopback interface down.
  if (programs.run({*findProgram("ip"), "link", "set", "lo", "up"}) != 0)
    return "cannot bring lo up";
  return {};
}

// A system bus of the namespaces' own, at the path clients look for first.
Outcome startBus(Programs& programs) {
  ::mkdir("/run/dbus", 0755);
  const std::string config = "/run/trov-test-bus.conf";
  // The open policy lets avahi-daemon own its name and clients call it.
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
  // spawn clears close-on-exec on the write end in the child, so the bus can print to it. The
  // parent closes its own copy afterwards, so a bus that dies early gives end of file instead of
  // the full 10-second wait.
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

// Returns once the daemon is forked, which may be before it answers. It needs the bus from
// startBus, as D-Bus is enabled in its configuration.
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

// The TXT entries follow the port as separate arguments: port 80 with a=1 and b=2 ends in "80 a=1
// b=2". Passing the returned pid to Programs::stop withdraws the service.
pid_t publish(Programs& programs, const std::string& name, int port,
              const std::vector<std::string>& txt, const std::string& type) {
  std::vector<std::string> argv{*findProgram("avahi-publish"), "-s", name, type,
                                std::to_string(port)};
  argv.insert(argv.end(), txt.begin(), txt.end());
  return programs.spawn(argv);
}

}  // namespace trov::test
