#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FuseDomainMount.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Json.hpp"
#include "Platform/LineSocket.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Spawn.hpp"
#include "Support/Eventually.hpp"
#include "Support/FakeClipboard.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Transfer/AsyncSemaphore.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"

namespace trov::test {

// What a command printed and how it ended.
struct Ran {
  int status = -1;
  std::string output;
};
inline Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  while (const size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    ran.output.append(buffer, got);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}
inline std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The local trov service, a connection to it in a group container, and a
// registry with one domain for it.
// The wall clock as the extension reads it, which a test may move on (so
// that what the extension keeps for minutes ages past its use).
class MovableClock final : public Clock {
 public:
  Date now() const override { return std::chrono::system_clock::now() + ahead_.load(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  void moveOn(std::chrono::seconds by) { ahead_ = ahead_.load() + by; }

 private:
  std::atomic<std::chrono::seconds> ahead_{std::chrono::seconds(0)};
};

struct TrovRig {
  LocalTrovService service;
  MovableClock clock;
  TempDir dir;
  std::filesystem::path group = dir.path() / "group";
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  DomainRegistry registry{dir.path() / "state", dir.path() / "home" / "Trov"};

  TrovRig() : TrovRig(LocalTrovService::Options{}) {}
  explicit TrovRig(LocalTrovService::Options options) : service(std::move(options)) {
    HTTPTrovAPI probe(
        service.baseURL(), [&] { return std::optional(service.token()); },
        std::make_shared<LANRouter>(), "test");
    const TrovItem jobs = probe.item(std::string("Jobs"), {});
    SharedConnection connection;
    connection.server = service.baseURL();
    connection.token = service.token();
    connection.clientName = "Example Films";
    connection.rootID = *jobs.parent;
    connection.level = 5;
    EXPECT_TRUE(SharedStore::write(connection, group));
  }

  // The paths of the uploads the service keeps chunks of and still holds
  // open: ones nobody will finish.
  std::vector<std::string> uploadsLeftOpen() {
    std::vector<std::string> open;
    std::error_code error;
    for (const auto& left :
         std::filesystem::directory_iterator(service.dataFolder() / "uploads", error))
      if (const auto upload = service.store().upload(left.path().filename().string());
          upload && upload->state == "open")
        open.push_back(upload->path);
    return open;
  }

  FuseDomainMount::MakeExtension maker() {
    return [this](const RegisteredDomain& d) {
      auto ports = TrovFinderExtension::Ports::standard();
      ports.clock = &clock;
      ports.group = group;
      ports.folders = Folders::under(dir.path() / "home");
      ports.log = log;
      ports.clipboard = clipboard;
      ports.uploadSlots = std::make_shared<AsyncSemaphore>(4);
      return std::make_shared<TrovFinderExtension>(FileProviderDomain{d.identifier, d.displayName},
                                                   ports);
    };
  }
};

// Mounts the domain, or says why this machine cannot.
inline std::optional<std::string> mountOrWhy(FuseDomainMount& mount) {
  try {
    mount.mount();
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what()) + " (FUSE mounting needs /dev/fuse and the right to mount)";
  }
}

// A person's session as the programs see it: home, runtime and state
// folders and the group container in the rig's folder, one domain in the
// registry ("trov-test", not yet shown), and the running Trov as far as it
// takes text for the clipboard. Ends the host it started and clears its
// mount.
class FinderSession {
 public:
  explicit FinderSession(TrovRig& rig) {
    const auto& d = rig.dir.path();
    ::setenv("XDG_RUNTIME_DIR", (d / "run").c_str(), 1);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (d / "state-home").c_str(), 1);
    ::setenv("TROV_GROUP_CONTAINER", rig.group.c_str(), 1);
    std::filesystem::create_directories(d / "run");
    ::chmod((d / "run").c_str(), 0700);
    domain = DomainRegistry::standard().add("trov-test", "Example Films");
    root = domain.visibleFolder;
    clipboard_ = std::make_unique<LineSocketServer>(
        d / "run" / "group.example.trov.socket", [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          copied_.push_back(Json::parse(line).value("text", ""));
          return std::string(R"({"ok":true})");
        });
  }
  ~FinderSession() {
    stopHost();
    ::umount2(root.c_str(), MNT_DETACH);
  }
  FinderSession(const FinderSession&) = delete;
  FinderSession& operator=(const FinderSession&) = delete;

  // Starts TrovFinder as the session does; the id of the host kept is `host`.
  static pid_t start(const std::filesystem::path& program) { return spawnDetached(program, {}); }
  bool mounted() const {
    return run("ls " + quoted(root)).output.find("Jobs") != std::string::npos;
  }
  void stopHost(int signal = SIGTERM) {
    if (host > 0) {
      ::kill(host, signal);
      ::waitpid(host, nullptr, 0);
      host = -1;
    }
  }
  // SIGTERM, and how long the host took to end (SIGKILL, and its mount
  // cleared, after a minute).
  std::chrono::milliseconds stopTakes() {
    using Steady = std::chrono::steady_clock;
    const auto began = Steady::now();
    ::kill(host, SIGTERM);
    const pid_t stopped = std::exchange(host, -1);
    while (Steady::now() - began < std::chrono::minutes(1)) {
      if (::waitpid(stopped, nullptr, WNOHANG) == stopped) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - began);
        std::cerr << "SIGTERM to exit: " << took.count() << " ms\n";
        return took;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(stopped, SIGKILL);
    ::waitpid(stopped, nullptr, 0);
    ::umount2(root.c_str(), MNT_DETACH);
    return std::chrono::minutes(1);
  }
  // What reached the application's clipboard, in order.
  std::vector<std::string> copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
  }

  RegisteredDomain domain;
  std::filesystem::path root;
  pid_t host = -1;

 private:
  std::unique_ptr<LineSocketServer> clipboard_;
  mutable std::mutex mutex_;
  std::vector<std::string> copied_;
};

}  // namespace trov::test
