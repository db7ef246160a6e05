#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace trov::test {

// One connection to the service on loopback that sends bytes as they are
// given, for requests no HTTP client would send.
class RawConnection {
 public:
  struct Answer {
    int status = 0;                              // 0: none came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed = false;  // the service ended the connection after it
  };

  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Generous: far longer than any answer takes, and than the service
    // waits for a request's first byte or its whole head.
    timeval wait{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the service takes no more (it closed the connection).
  bool send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Reads one answer (its body by its Content-Length); with `untilClosed`,
  // then waits for the connection to end.
  Answer answer(bool untilClosed = false) {
    Answer a;
    std::string in;
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(in)) {
        a.closed = ended_;  // it ended without an answer, or nothing came in time
        return a;
      }
    }
    std::string_view head(in.data(), headEnd);
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return a;
    a.status = std::stoi(std::string(head.substr(9, 3)));
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      const auto next = head.find("\r\n", at + 2);
      std::string line(head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2));
      at = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const std::size_t length =
        a.headers.contains("content-length") ? std::stoul(a.headers["content-length"]) : 0;
    while (in.size() < headEnd + 4 + length)
      if (!receive(in)) break;
    a.body = in.substr(headEnd + 4, length);
    if (untilClosed) {
      in.erase(0, headEnd + 4 + length);
      while (receive(in)) {
      }
      a.closed = ended_;
    }
    return a;
  }

 private:
  // False at the end of the connection or when nothing came in time.
  bool receive(std::string& into) {
    char buffer[16 * 1024];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    ended_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace trov::test
