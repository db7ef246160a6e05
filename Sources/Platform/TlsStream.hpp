#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"

namespace trov {

// Where one TLS connection goes and whom it must reach there.
struct TlsEndpoint {
  std::string address;  // numeric IPv4 or IPv6; an IPv6 zone ("fe80::1%eth0") is kept
  std::int64_t port = 443;
  std::string serverName;  // sent in the handshake; the certificate must name it
};

// The certificates a connection trusts: the system's anchors, or exactly the
// given PEM certificates (tests pass the authority they made).
class TlsTrust {
 public:
  static TlsTrust system() { return TlsTrust({}, true); }
  static TlsTrust anchors(std::vector<std::string> pemCertificates) {
    return TlsTrust(std::move(pemCertificates), false);
  }
  bool usesSystem() const { return system_; }
  const std::vector<std::string>& pemCertificates() const { return pem_; }

 private:
  TlsTrust(std::vector<std::string> pem, bool system) : pem_(std::move(pem)), system_(system) {}
  std::vector<std::string> pem_;
  bool system_;
};

struct TlsOptions {
  TlsTrust trust = TlsTrust::system();
  Duration connectTimeout = std::chrono::seconds(5);  // the TCP connection
  // The longest wait on the peer once TCP is up: the handshake, and each
  // read or write. A peer that goes quiet for longer is cut off.
  Duration idleTimeout = std::chrono::seconds(30);
};

class TlsError : public std::runtime_error {
 public:
  enum class Kind {
    connect,  // no connection, a broken one, or a peer that went quiet
    tls,      // the handshake failed or the certificate was not accepted
  };
  TlsError(Kind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One TLS connection. Blocking calls; a stop token wakes a blocked call at
// once with Cancelled. Not for use from two threads at a time.
class TlsStream {
 public:
  struct Chunk {
    std::string bytes;
    bool ended = false;  // the peer has ended the stream
  };

  virtual ~TlsStream() = default;
  // Hands every byte to the connection. Throws TlsError or Cancelled.
  virtual void write(std::string_view bytes, std::stop_token stop) = 0;
  // Up to maxBytes, waiting for at least one unless the stream has ended.
  // Throws TlsError or Cancelled.
  virtual Chunk read(std::size_t maxBytes, std::stop_token stop) = 0;
  // Ends the connection at once; later calls fail. Safe to call again.
  virtual void close() = 0;
};

class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  // Connects and completes the handshake, checking the chain against the
  // trust anchors and the certificate against the server name. Throws
  // TlsError, or Cancelled when the token stops first.
  virtual std::unique_ptr<TlsStream> connect(const TlsEndpoint& endpoint,
                                             std::stop_token stop) const = 0;
};

// The OpenSSL connector.
std::shared_ptr<const TlsConnector> makeTlsConnector(TlsOptions options = {});

}  // namespace trov
