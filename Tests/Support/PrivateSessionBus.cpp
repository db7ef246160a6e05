/*
 * Starts a dbus-daemon for one test and learns its address through a pipe. The constructor does
 * not throw when the daemon cannot start: it leaves the address empty. The destructor stops and
 * reaps the daemon before the folder holding its socket is removed.
 */
#include "Support/PrivateSessionBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace trov::test {

namespace {

constexpr const char* daemon = "/usr/bin/dbus-daemon";

// A system bus with no rules beyond letting everything through.
std::string systemConfig(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

std::optional<std::string> PrivateSessionBus::missing() {
  if (::access(daemon, X_OK) != 0) return std::string("dbus-daemon is not installed");
  return std::nullopt;
}

PrivateSessionBus::PrivateSessionBus(Kind kind) {
  if (missing()) return;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {daemon};
  if (kind == Kind::system) {
    args.push_back("--config-file=" +
                   dir_.write("system.conf", systemConfig(dir_ / "bus")).string());
  } else {
    args.push_back("--session");
    args.push_back("--address=unix:path=" + (dir_ / "bus").string());
  }
  // --nofork keeps the daemon under the process id that posix_spawn() reports, which the
  // destructor signals. Descriptor 3 is the pipe's write end, set up below.
  for (const char* more : {"--nofork", "--nopidfile", "--print-address=3"}) args.push_back(more);
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, daemon, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  // The daemon prints its address once it listens.
  std::string line;
  pollfd p{report[0], POLLIN, 0};
  // Each wait lasts up to 10 seconds. This process has closed its own write end, so a daemon that
  // dies early gives end of file and not a full wait.
  while (pid_ && line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
    char buffer[256];
    const ssize_t got = ::read(report[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  // Keeps the part before the first comma: "unix:path=/tmp/t/bus,guid=1f" has it at 20, which
  // leaves "unix:path=/tmp/t/bus". Without a newline the address stays empty.
  if (const auto end = line.find('\n'); end != std::string::npos)
    address_ = line.substr(0, line.find(',') < end ? line.find(',') : end);
}

PrivateSessionBus::~PrivateSessionBus() {
  // kill() with process id 0 would signal this process's whole group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace trov::test
