/*
 * Serves TLS on a local socket with one acceptor thread and one worker thread per connection. The
 * acceptor polls the listener together with an eventfd, records each accepted socket under the
 * mutex and starts a worker, which does the handshake, runs the handler on a Connection and closes
 * the socket. A Connection keeps bytes that were received but not yet asked for, so a body read
 * can follow a head read without loss. Teardown depends on its order: end the acceptor, unblock
 * the sockets, then join the workers.
 */
#include "Support/TlsTestServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <stdexcept>

namespace trov::test {

namespace {

SSL* sslOf(void* p) {
  return static_cast<SSL*>(p);
}

// The first certificate in the PEM text becomes the leaf and the rest its chain. The key goes in
// last because OpenSSL checks it against the certificate already set, so a mismatched pair throws
// too.
SSL_CTX* serverContext(const TestIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* bio = BIO_new_mem_buf(identity.certificatePem.data(),
                             static_cast<int>(identity.certificatePem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    SSL_CTX_add_extra_chain_cert(ctx, extra);  // takes ownership
  // The read that finds no further certificate ends the loop and leaves an error queued on this
  // thread.
  ERR_clear_error();
  BIO_free(bio);
  bio = BIO_new_mem_buf(identity.privateKeyPem.data(),
                        static_cast<int>(identity.privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  BIO_free(bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("TlsTestServer: bad identity");
  }
  return ctx;
}

}  // namespace

TlsTestServer::TlsTestServer(const TestIdentity& identity, Handler handler, std::string address)
    : address_(std::move(address)), handler_(std::move(handler)) {
  // A client that hangs up while the handler writes must not end the tests.
  std::signal(SIGPIPE, SIG_IGN);
  context_ = serverContext(identity);

  const bool v6 = address_.find(':') != std::string::npos;
  // Zeroed storage leaves the port at 0, so bind picks a free one and getsockname reads it back
  // into the same storage.
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address_.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    throw std::runtime_error("TlsTestServer: cannot listen on " + address_);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

TlsTestServer::~TlsTestServer() {
  // poll does not watch the stop token; the eventfd write is what wakes it.
  acceptor_.request_stop();
  ::eventfd_write(wake_, 1);
  // With the acceptor gone nothing adds to workers_, so the loop below needs no lock.
  acceptor_.join();
  {
    std::lock_guard guard(mutex_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.request_stop();
  // The mutex must be free here, since each worker takes it to erase its socket before ending.
  workers_.clear();  // joins
  ::close(listener_);
  ::close(wake_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsTestServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stop.stop_requested()) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    timeval guard{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    std::lock_guard lock(mutex_);
    // Recorded before the worker starts, so the worker's erase cannot come first.
    live_.insert(fd);
    workers_.emplace_back([this, fd](std::stop_token s) { serve(fd, s); });
  }
}

void TlsTestServer::serve(int fd, std::stop_token stop) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    Connection connection(ssl, fd, stop);
    try {
      handler_(connection);
    } catch (const std::exception&) {
      // The client went away mid-answer; the test judges what it saw.
    }
    connection.close();
  }
  ERR_clear_error();
  SSL_free(ssl);
  {
    // Erased before the close, so the destructor cannot shut down a descriptor number that has
    // since been reused.
    std::lock_guard lock(mutex_);
    live_.erase(fd);
  }
  ::close(fd);
}

bool TlsTestServer::Connection::fill() {
  char buffer[16384];
  const int n = SSL_read(sslOf(ssl_), buffer, sizeof buffer);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string TlsTestServer::Connection::readHead() {
  size_t end;
  // With "GET / HTTP/1.1\r\n\r\nabc" pending, the match is at 14, so 18 bytes are returned and
  // "abc" stays. If the stream ends first, the partial head stays pending.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  return head;
}

std::string TlsTestServer::Connection::read(std::size_t count) {
  while (pending_.size() < count && fill()) {
  }
  std::string out = pending_.substr(0, count);
  pending_.erase(0, out.size());
  return out;
}

void TlsTestServer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(sslOf(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    // Leaves the handler unless it catches this; serve() swallows it and still cleans up.
    if (n <= 0) throw std::runtime_error("TlsTestServer: write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TlsTestServer::Connection::close() {
  // serve() calls this after the handler, which may have closed already; fd_ at -1 makes the
  // second call do nothing. The descriptor itself is closed by serve().
  if (fd_ < 0) return;
  SSL_shutdown(sslOf(ssl_));
  ::shutdown(fd_, SHUT_WR);
  fd_ = -1;
}

void TlsTestServer::Connection::goQuiet() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so only the stop request ends the wait.
  cv.wait(lock, stop_, [] { return false; });
}

}  // namespace trov::test
