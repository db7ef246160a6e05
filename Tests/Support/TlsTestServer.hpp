#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Support/TestCertificates.hpp"

namespace trov::test {

// A TLS server on a loopback address and a free port that hands each
// connection, once its handshake is done, to the test's handler on a thread
// of its own. A handshake the client refuses simply ends that connection.
// Blocking calls have a hang guard of 10 s; stopping the server wakes them.
class TlsTestServer {
 public:
  class Connection {
   public:
    // The request head up to and including the empty line that ends it;
    // what was read past it waits for read(). Empty when the client ended
    // the stream first.
    std::string readHead();
    // `count` bytes, or fewer when the client ends the stream first.
    std::string read(std::size_t count);
    void write(std::string_view bytes);
    // Ends the stream (close_notify, then the socket's write side).
    void close();
    // Blocks until the server stops: a node that accepts and goes quiet.
    void goQuiet();

   private:
    friend class TlsTestServer;
    Connection(void* ssl, int fd, std::stop_token stop) : ssl_(ssl), fd_(fd), stop_(stop) {}
    bool fill();
    void* ssl_;
    int fd_;
    std::stop_token stop_;
    std::string pending_;
  };
  using Handler = std::function<void(Connection&)>;

  TlsTestServer(const TestIdentity& identity, Handler handler, std::string address = "127.0.0.1");
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  const std::string& address() const { return address_; }
  std::int64_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }      // TCP connections taken
  int handshakes() const { return handshakes_.load(); }  // of those, TLS completed

 private:
  void acceptLoop(std::stop_token stop);
  void serve(int fd, std::stop_token stop);

  std::string address_;
  std::int64_t port_ = 0;
  Handler handler_;
  void* context_ = nullptr;
  int listener_ = -1;
  int wake_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::mutex mutex_;
  std::set<int> live_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace trov::test
