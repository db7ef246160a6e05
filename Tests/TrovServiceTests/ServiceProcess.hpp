/*
 * Runs the service as a child process and learns from its printed lines when it is ready and at
 * which address. A reader thread takes in the output and passes the address on under a mutex,
 * while the starting thread waits for it with a time limit. Killing must come before joining the
 * reader, which ends only when the child's output does. The port found at the first start is kept,
 * so a restart comes back at the same address.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Files.hpp"

#ifndef TROV_SERVICE_PROGRAM
#define TROV_SERVICE_PROGRAM "trov-service"
#endif

extern char** environ;

namespace trov::test {

// The local trov service as a program of its own, so a test can kill it
// (SIGKILL) and start it again on the same folder and port.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::filesystem::path data, std::vector<std::string> extra = {})
      : data_(std::move(data)), extra_(std::move(extra)) {
    try {
      start();
      auto token = readFile(data_ / "sample-token");
      if (!token || token->size() < 2) throw std::runtime_error("the service left no token");
      // Cuts off the last character, the line's end. The size check above makes sure that
      // something is left.
      token_ = token->substr(0, token->size() - 1);
    } catch (...) {
      // The destructor does not run when a constructor throws, so a child already started has to
      // be ended here, and its reader joined.
      kill();
      throw;
    }
  }
  ~ServiceProcess() { kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // A token of the sample user, made at the first start.
  const std::string& token() const { return token_; }

  void kill() {
    // Makes a second call harmless. It also keeps -1 from reaching kill(), where it would mean
    // every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // The child's death closes its end of the pipe, which lets the reader finish. A thread still
    // joinable at destruction would end the test program.
    if (reader_.joinable()) reader_.join();
  }

  // Kills it and starts it again on the same folder and port.
  void restart() {
    kill();
    start();
  }

 private:
  void start() {
    int out[2];
    // Close-on-exec keeps both ends out of the child; the copy made on its standard output does
    // not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    std::vector<std::string> args = {TROV_SERVICE_PROGRAM,
                                     "--data",
                                     data_.string(),
                                     "--port",
                                     std::to_string(port_),
                                     "--sample-token",
                                     (data_ / "sample-token").string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    // These pointers lead into the strings of `args`, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    {
      // Clears what an earlier run left, or the wait below would take the old address for the new
      // one.
      std::lock_guard lock(mutex_);
      baseURL_.clear();
      ended_ = false;
    }
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + args[0]);
    }
    // Reads what it prints until it ends, so it never blocks on a full pipe.
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[4096];
      // A read of 0 means that no write end is open any more, which is why the parent closed its
      // own copy after the spawn.
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // A read may stop in the middle of a line; the rest waits in `pending` for the next one.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          std::lock_guard lock(mutex_);
          if (line.starts_with("listening on ")) listening_ = line.substr(13);
          // Its token file is written once it listens, and then said.
          if (line.starts_with("sample device token")) {
            baseURL_ = listening_;
            ready_.notify_all();
          }
        }
      }
      ::close(fd);
      // Wakes the starter at once if the program ends before it was ready, instead of after the
      // full 60 seconds.
      std::lock_guard lock(mutex_);
      ended_ = true;
      ready_.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::seconds(60),
                         [&] { return !baseURL_.empty() || ended_; }) ||
        baseURL_.empty())
      throw std::runtime_error("the service did not start");
    // The last colon is the one before the port, as the scheme has one too. stoi stops at a slash
    // behind the number.
    auto colon = baseURL_.rfind(':');
    port_ = std::stoi(baseURL_.substr(colon + 1));
  }

  std::filesystem::path data_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string listening_;
  std::string baseURL_;
  bool ended_ = false;
};

}  // namespace trov::test
