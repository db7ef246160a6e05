/*
 * Opens TLS connections to numeric addresses over non-blocking sockets, with OpenSSL on top and
 * stop tokens that can interrupt each wait. The connector holds one configured SSL_CTX; connect
 * makes a Connection, which must open its socket before the handshake, and hands it to a stream.
 * Reads and writes pass through Connection::step, which repeats an OpenSSL call and lets wait()
 * poll whenever OpenSSL asks for the socket. Failures become TlsError, of kind connect for the
 * transport and kind tls for the protocol or certificate; a stop becomes Cancelled.
 */
#include "Platform/TlsStream.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "Platform/Cancelled.hpp"
#include "Platform/UniqueFd.hpp"
#include "Platform/UrlComponents.hpp"

namespace trov {

namespace {

// ---- a socket BIO that never raises SIGPIPE -------------------------------
// OpenSSL's own socket BIO writes with write(2), which kills the process with
// SIGPIPE when the node has hung up; this one sends with MSG_NOSIGNAL.

int socketOf(BIO* bio) {
  // The descriptor number itself is stored in the BIO's data pointer. The BIO does not own it;
  // Connection closes it.
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(socketOf(bio), data, length, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    // The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a full send buffer
    // would look like a fatal error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int bioRead(BIO* bio, char* data, size_t length, size_t* read) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(socketOf(bio), data, length, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    // At the end of the stream recv returns 0 and sets no errno, so the 0 that step stored
    // beforehand tells it from a failure.
    return 0;  // end of stream or an error (errno says which)
  }
}

long bioControl(BIO*, int command, long, void*) {
  // OpenSSL flushes the BIO during the handshake and takes 0 as failure, so flush must answer 1
  // though nothing is buffered here; other commands answer 0 as unsupported.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  // A BIO not marked as initialised refuses reads and writes.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Made once and shared by the BIOs of all connections, so it is kept for the life of the
  // process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trov socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// ---- helpers --------------------------------------------------------------

std::string openSslReason() {
  // Takes the oldest queued error, the first thing that went wrong, and drops the rest so they
  // cannot be blamed on a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A numeric address only: a node is reached where discovery resolved it,
// never through a name lookup. An IPv6 zone ("fe80::1%eth0", or the index
// "%2") becomes the scope, without which a link-local address is unreachable.
bool numericAddress(const std::string& text, std::uint16_t port, sockaddr_storage& out,
                    socklen_t& size) {
  // `out` must come in zeroed: only the address, family, port and scope are written.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  const auto percent = text.find('%');
  const std::string bare = text.substr(0, percent);
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) != 1) return false;
  if (percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    if (zone.empty()) return false;
    std::uint32_t index = 0;
    const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    // The zone counts as an index only when all of it is digits: "2" is scope 2, while "2x" is
    // looked up as an interface name, where 0 means there is none.
    if (error == std::errc() && end == zone.data() + zone.size()) {
      v6->sin6_scope_id = index;
    } else {
      v6->sin6_scope_id = if_nametoindex(zone.c_str());
      if (v6->sin6_scope_id == 0) return false;
    }
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  size = sizeof *v6;
  return true;
}

int waitMilliseconds(Duration d) {
  // Rounded up, so that 0.4 ms waits 1 ms instead of polling without a wait; the cap of 24 hours,
  // 86400000 ms, fits an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));
}

// The socket, the wake-up descriptor a stop token signals, and the TLS
// session on top; every wait goes through wait().
class Connection {
 public:
  Connection() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw TlsError(TlsError::Kind::connect, std::strerror(errno));
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // May be called again: the stream's close and the destructor both come here. The TLS session
  // goes first, as its close_notify still needs the socket; SSL_free also frees the BIO, but not
  // the descriptor.
  void close() {
    if (ssl_) {
      // One best-effort close_notify; never waits for the node's.
      if (socket_ && !broken_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
      ERR_clear_error();
    }
    socket_.reset();
    wake_.reset();
  }

  // Waits until the socket is ready for `events`. A stop on the token
  // throws Cancelled at once; a quiet peer throws after `limit`.
  void wait(short events, Duration limit, std::stop_token stop, const char* what) {
    if (!socket_) throw TlsError(TlsError::Kind::connect, "the connection is closed");
    // Runs on the thread that requests the stop, or right here if that has already happened, and
    // makes the poll below return. It is unregistered when wait is left, so it cannot write to
    // wake_ later.
    std::stop_callback onStop(stop, [this] { ::eventfd_write(wake_.get(), 1); });
    for (;;) {
      if (stop.stop_requested()) throw Cancelled();
      pollfd fds[2] = {{socket_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
      // The limit starts anew with each poll, so it bounds one quiet spell and not a whole
      // transfer.
      const int n = ::poll(fds, 2, waitMilliseconds(limit));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw TlsError(TlsError::Kind::connect, std::strerror(errno));
      if (n == 0) throw TlsError(TlsError::Kind::connect, std::string("timed out ") + what);
      // Drained first, or the next poll would return at once; the loop then tests this call's own
      // token.
      if (fds[1].revents) {
        eventfd_t drained;
        ::eventfd_read(wake_.get(), &drained);  // a stop from an earlier call's token
        continue;
      }
      // Also reached on an error or hang-up of the socket; the caller's next operation on it
      // reports which.
      return;
    }
  }

  void connectSocket(const TlsEndpoint& endpoint, Duration limit, std::stop_token stop) {
    if (endpoint.port < 0 || endpoint.port > 65535)
      throw TlsError(TlsError::Kind::connect, "bad port");
    sockaddr_storage address{};
    socklen_t size = 0;
    if (!numericAddress(endpoint.address, static_cast<std::uint16_t>(endpoint.port), address, size))
      throw TlsError(TlsError::Kind::connect, "bad address " + endpoint.address);
    socket_.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_) throw TlsError(TlsError::Kind::connect, std::strerror(errno));
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
      // A non-blocking connect normally ends here with EINPROGRESS and goes on in the background.
      if (errno != EINPROGRESS) throw TlsError(TlsError::Kind::connect, std::strerror(errno));
      wait(POLLOUT, limit, stop, "connecting");
      // A failed connect makes the socket writable too, so only SO_ERROR tells whether it
      // succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) throw TlsError(TlsError::Kind::connect, std::strerror(error));
    }
    // Small writes go out at once instead of waiting for the acknowledgement of earlier ones.
    const int on = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void handshake(SSL_CTX* context, const std::string& serverName, Duration idle,
                 std::stop_token stop) {
    // Without a name only the chain would be checked, and a certificate issued to some other host
    // would pass.
    if (serverName.empty()) throw TlsError(TlsError::Kind::tls, "no server name to check");
    ssl_ = SSL_new(context);
    BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (!bio) throw TlsError(TlsError::Kind::tls, openSslReason());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_.get())));
    // The session takes over the BIO here; given as both reader and writer, it still counts as a
    // single reference.
    SSL_set_bio(ssl_, bio, bio);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    bool named;
    // An IP address is matched against the certificate's IP entries and not sent as SNI, which
    // carries host names only. For a host name, wildcards that cover part of a label are refused.
    if (isIPAddress(serverName)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) == 1 &&
              SSL_set_tlsext_host_name(ssl_, serverName.c_str()) == 1;
    }
    if (!named) throw TlsError(TlsError::Kind::tls, "cannot check the name " + serverName);
    step([&] { return SSL_connect(ssl_); }, idle, stop, "in the handshake", true);
  }

  // Runs one OpenSSL call until it succeeds, waiting as it asks. Returns
  // false when the peer has ended the stream.
  template <class Call>
  bool step(Call call, Duration idle, std::stop_token stop, const char* what,
            bool handshaking = false) {
    for (;;) {
      // SSL_get_error looks at the error queue as well as the return code, so an entry left by
      // earlier work would turn a plain retry into a failure. errno is zeroed for the test in the
      // default case.
      ERR_clear_error();
      errno = 0;
      const int rc = call();
      if (rc > 0) return true;
      const int error = SSL_get_error(ssl_, rc);
      broken_ = broken_ || error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL;
      switch (error) {
        // The direction comes from OpenSSL and not from the call: a write may have to read first,
        // and a read may have to send.
        case SSL_ERROR_WANT_READ:
          wait(POLLIN, idle, stop, what);
          continue;
        case SSL_ERROR_WANT_WRITE:
          wait(POLLOUT, idle, stop, what);
          continue;
        case SSL_ERROR_ZERO_RETURN:
          // The peer sent close_notify: a normal end for a stream, but a failure while the
          // handshake still runs.
          if (!handshaking) return false;
          throw TlsError(TlsError::Kind::connect,
                         "the node closed the connection in the handshake");
        case SSL_ERROR_SSL: {
          // The verify result names the cause, such as an expired certificate, where the error
          // queue only says that verification failed.
          const long verify = SSL_get_verify_result(ssl_);
          if (handshaking && verify != X509_V_OK) {
            ERR_clear_error();
            throw TlsError(TlsError::Kind::tls, X509_verify_cert_error_string(verify));
          }
          throw TlsError(TlsError::Kind::tls, openSslReason());
        }
        default: {
          // Saved before clean-up code can change it.
          const int saved = errno;
          ERR_clear_error();
          // errno still 0 means the socket reached its end without a close_notify; after the
          // handshake this counts as the end of the stream.
          if (saved == 0 && !handshaking) return false;
          throw TlsError(TlsError::Kind::connect,
                         saved ? std::strerror(saved) : "the node closed the connection");
        }
      }
    }
  }

  SSL* ssl() const { return ssl_; }

 private:
  UniqueFd socket_;
  UniqueFd wake_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;  // after a fatal error OpenSSL must not send close_notify
};

class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(std::unique_ptr<Connection> connection, Duration idle)
      : connection_(std::move(connection)), idle_(idle) {}

  void write(std::string_view bytes, std::stop_token stop) override {
    // Tested here because step looks at the token only when it has to wait, and a socket that is
    // always ready would never get there.
    if (stop.stop_requested()) throw Cancelled();
    while (!bytes.empty()) {
      size_t written = 0;
      const bool open = connection_->step(
          [&] { return SSL_write_ex(ssl(), bytes.data(), bytes.size(), &written); }, idle_, stop,
          "sending");
      if (!open) throw TlsError(TlsError::Kind::connect, "the node closed the connection");
      // A call may send one record and return: 40000 bytes can go as 16384, 16384 and 7232.
      bytes.remove_prefix(written);
    }
  }

  Chunk read(std::size_t maxBytes, std::stop_token stop) override {
    if (stop.stop_requested()) throw Cancelled();
    // A TLS record holds at most 16 KiB, so a read rarely fills a large
    // buffer; what more is already decrypted is taken without waiting.
    constexpr std::size_t kBuffer = 64 * 1024;
    Chunk chunk;
    // The lower bound of 1 keeps a request for 0 bytes from making an empty read, whose result
    // could not be told from a failure.
    chunk.bytes.resize(std::clamp<std::size_t>(maxBytes, 1, kBuffer));
    size_t got = 0;
    const bool open = connection_->step(
        [&] { return SSL_read_ex(ssl(), chunk.bytes.data(), chunk.bytes.size(), &got); }, idle_,
        stop, "waiting for the node");
    // SSL_pending counts bytes already decrypted, so these reads need nothing from the socket and
    // do not go through step.
    while (open && got < chunk.bytes.size() && SSL_pending(ssl()) > 0) {
      size_t more = 0;
      if (SSL_read_ex(ssl(), chunk.bytes.data() + got, chunk.bytes.size() - got, &more) != 1) break;
      got += more;
    }
    // At the end of the stream the chunk is empty and marked as ended; otherwise it is cut to the
    // bytes received.
    chunk.bytes.resize(open ? got : 0);
    chunk.ended = !open;
    return chunk;
  }

  void close() override { connection_->close(); }

 private:
  SSL* ssl() {
    // After close() the session pointer is null; reads and writes then throw here instead of
    // handing it to OpenSSL.
    if (!connection_->ssl()) throw TlsError(TlsError::Kind::connect, "the connection is closed");
    return connection_->ssl();
  }

  std::unique_ptr<Connection> connection_;
  Duration idle_;
};

class OpenSslConnector final : public TlsConnector {
 public:
  explicit OpenSslConnector(const TlsOptions& options)
      : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), options_(options) {
    SSL_CTX* ctx = context_.get();
    if (!ctx) throw std::runtime_error("TLS: " + openSslReason());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Nodes may close without close_notify; a body framed by its length is
    // still checked for completeness by the caller.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let the stream's write loop advance record by record; the second mode lets a
    // repeated write pass the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With this a client handshake fails when the chain does not verify; the default for a client
    // would go on regardless.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (options.trust.usesSystem()) {
      if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        throw std::runtime_error("TLS: no system trust anchors");
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      int added = 0;
      for (const auto& pem : options.trust.pemCertificates()) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // One text may hold several certificates; the loop ends at the first read that fails,
        // which is also how the end of the text shows. The store takes its own reference, so each
        // certificate is freed here.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
          added += X509_STORE_add_cert(store, cert) == 1;
          X509_free(cert);
        }
        BIO_free(bio);
      }
      // The read that ended each loop left an error in the queue.
      ERR_clear_error();
      // With no anchor at all every handshake would fail, so this is reported when the connector
      // is made.
      if (added == 0) throw std::invalid_argument("TLS: no trust anchor could be read");
    }
  }

  std::unique_ptr<TlsStream> connect(const TlsEndpoint& endpoint,
                                     std::stop_token stop) const override {
    if (stop.stop_requested()) throw Cancelled();
    // Owned from the start, so a throw while connecting or in the handshake frees the session and
    // closes the socket.
    auto connection = std::make_unique<Connection>();
    connection->connectSocket(endpoint, options_.connectTimeout, stop);
    connection->handshake(context_.get(), endpoint.serverName, options_.idleTimeout, stop);
    return std::make_unique<OpenSslStream>(std::move(connection), options_.idleTimeout);
  }

 private:
  // Each SSL session holds its own reference to the context, so a stream may outlive its
  // connector.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  TlsOptions options_;
};

}  // namespace

std::shared_ptr<const TlsConnector> makeTlsConnector(TlsOptions options) {
  return std::make_shared<OpenSslConnector>(options);
}

}  // namespace trov
