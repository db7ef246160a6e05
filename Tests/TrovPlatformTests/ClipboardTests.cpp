#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/Clipboard.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

// The application's end of the socket, answering one exchange as told.
class OneAnswer {
 public:
  OneAnswer(const std::filesystem::path& path, std::optional<std::string> answer)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than the field leaves a terminating
    // zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // accept() blocks until a client connects, so a setText() call must reach this socket before
    // the thread is joined.
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buffer[1024];
      // A stream may deliver the line in pieces, so reading goes on until its newline; stopping
      // early could lose part of the message.
      while (received_.find('\n') == std::string::npos) {
        const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      if (answer) (void)::send(peer, answer->data(), answer->size(), MSG_NOSIGNAL);
      ::close(peer);  // without an answer the client sees the connection end
    });
  }
  ~OneAnswer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // What the client sent; valid once the client's copy() has returned.
  std::string received() {
    // Joining first means the thread has finished writing, so the string needs no lock. The
    // destructor's joinable() test then skips a second join.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string received_;
};

TEST(SocketClipboard, HandsTheTextToTheApplicationAndCountsOnlyItsYes) {
  test::TempDir dir;
  const auto path = dir.path() / "app.socket";
  const struct {
    std::optional<std::string> answer;
    bool copied;
  } cases[] = {
      {"{\"ok\":true}\n", true},
      {"{\"ok\":false}\n", false},
      {"yes\n", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("no answer"));
    // Closing a Unix socket leaves its file behind, and bind() fails on an existing path, so the
    // last round's file goes first.
    std::filesystem::remove(path);
    OneAnswer app(path, c.answer);
    SocketClipboard clipboard(path);
    EXPECT_EQ(clipboard.setText("https://trov.example/s/1?a=\"b\""), c.copied);
    EXPECT_EQ(app.received(),
              "{\"message\":\"clipboard\",\"text\":\"https://trov.example/s/1?a=\\\"b\\\"\"}\n");
  }

  // Nobody listening, or no socket at all.
  std::filesystem::remove(path);
  EXPECT_FALSE(SocketClipboard(path).setText("x"));
  EXPECT_FALSE(SocketClipboard(std::nullopt).setText("x"));
}

TEST(SocketClipboard, TheApplicationsSocketLiesInTheRuntimeFolder) {
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(SocketClipboard::applicationSocket("group.example.trov"),
            std::filesystem::path("/run/user/1000/group.example.trov.socket"));
  EXPECT_EQ(SocketClipboard::applicationSocket("../x"), std::nullopt);
  EXPECT_EQ(SocketClipboard::applicationSocket(""), std::nullopt);
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(SocketClipboard::applicationSocket("group.example.trov"), std::nullopt);
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace trov
