/*
 * Checks the line protocol and the Unix socket through which one process hands work to the running
 * application. The first tests cover encoding, decoding and the choice of the socket's path
 * without any connection. The others start a Listening server on a socket in a temporary folder,
 * send to it from the test thread or a child process, and compare the answer with what the
 * server's handlers stored. Those handlers run on another thread, so what they store is reached
 * under a lock.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/AppSocket.hpp"
#include "Platform/Json.hpp"
#include "Support/TempDir.hpp"

using namespace trov;
namespace fs = std::filesystem;

namespace {

// The listening end on a queue thread of its own, keeping what it was handed.
struct Listening {
  // The ok value becomes the answer to every message the server could read, so a test can play an
  // application that accepts or one that refuses.
  explicit Listening(const fs::path& socket, bool ok = true)
      : server(
            socket, queue,
            [this, ok](const AppSocket::Message& message, const AppSocketServer::Reply& reply) {
              {
                std::lock_guard guard(lock);
                // Stored before the reply goes out: once send() has returned on the other side,
                // messages() is sure to contain it.
                received.push_back(message);
              }
              reply(ok);
            },
            [this](const std::string& line) {
              std::lock_guard guard(lock);
              logged.push_back(line);
            }) {}

  std::vector<AppSocket::Message> messages() {
    std::lock_guard guard(lock);
    return received;
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock);
    return logged;
  }

  // The order of the members matters. The lock and the two lists come before the queue and the
  // server, so they are destroyed last, and a handler still running during the shutdown finds them
  // alive. The server uses the queue and therefore follows it.
  std::mutex lock;
  std::vector<AppSocket::Message> received;
  std::vector<std::string> logged;
  ThreadMainQueue queue;
  AppSocketServer server;
};

}  // namespace

TEST(AppSocket, MessagesAreOneLineOfJsonEach) {
  using Open = AppSocket::Open;
  // A share flag of false is left out of the line instead of being written. The line break within
  // the clipboard text is escaped as a backslash and an n, which keeps the message on one line, as
  // the framing needs.
  const std::pair<AppSocket::Message, std::string> rows[] = {
      {AppSocket::Activate{}, R"({"message":"activate"})"},
      {Open{Open::Source::dock, {"/a b", "/c"}, false},
       R"({"message":"open","paths":["/a b","/c"],"source":"dock"})"},
      {Open{Open::Source::services, {"/x"}, true},
       R"({"message":"open","paths":["/x"],"share":true,"source":"services"})"},
      // As the extensions send it.
      {AppSocket::Copy{"https://trov.example/s/1\n"},
       R"({"message":"clipboard","text":"https://trov.example/s/1\n"})"},
  };
  for (const auto& [message, line] : rows) {
    // encode() adds the line break that ends a message, while decode() takes the line without it.
    EXPECT_EQ(AppSocket::encode(message), line + "\n");
    EXPECT_EQ(AppSocket::decode(line), message) << line;
  }
  // Keys may come in any order, an unknown key such as "x" is ignored, and a missing share flag
  // reads as false.
  EXPECT_EQ(AppSocket::decode(R"({"message":"open","source":"services","paths":["/x"],"x":1})"),
            AppSocket::Message(Open{Open::Source::services, {"/x"}, false}));
  // Each of these must be turned down as a whole: wrong outer type, unknown message or source, a
  // missing field, a path that is a number, a flag that is a string, and JSON that breaks off.
  for (const char* bad : {"", "[]", "{}", R"({"message":"quit"})", R"({"message":"clipboard"})",
                          R"({"message":"open","source":"window","paths":[]})",
                          R"({"message":"open","source":"dock","paths":[1]})",
                          R"({"message":"open","source":"dock","paths":[],"share":"yes"})",
                          R"({"message":"open","source":"dock"})", "{\"message\":\"activate\""})
    EXPECT_EQ(AppSocket::decode(bad), std::nullopt) << bad;
  // The byte 0xff cannot occur in UTF-8, so there is no JSON text for it; encoding throws instead
  // of sending something altered.
  EXPECT_THROW(AppSocket::encode(AppSocket::Copy{"\xff"}), JsonEncodeError);
}

TEST(AppSocket, LivesInTheRuntimeFolderUnderTheGroupsName) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the pointer from getenv() may no longer hold after the setenv() calls
  // below.
  const std::string old = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/501", 1);
  EXPECT_EQ(AppSocket::path("group.example.trov"), "/run/user/501/group.example.trov.socket");
  // The group becomes a file name, so an empty name, the two dot names and one with a slash give
  // no path.
  for (const char* group : {"", ".", "..", "a/b"}) EXPECT_EQ(AppSocket::path(group), std::nullopt);
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(AppSocket::path("group.example.trov"), std::nullopt);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(AppSocket::path("group.example.trov"), std::nullopt);
  // If the variable was not set at the start, the unsetenv() above has already restored that
  // state.
  if (saved) setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
}

TEST(AppSocket, TheRunningCopyTakesWhatIsHandedOverAndAnswers) {
  test::TempDir dir;
  const fs::path socket = dir / "group.socket";
  // send() has three results: no value when there is no one to answer, otherwise the yes or no
  // that the application gave.
  EXPECT_EQ(AppSocket::send(socket, AppSocket::Activate{}), std::nullopt);  // nobody listens

  {
    Listening listening(socket);
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    // Only the owner may read or write the socket; connecting to it needs write permission.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const AppSocket::Open open{AppSocket::Open::Source::dock, {"/tmp/a", "/tmp/b"}, false};
    EXPECT_EQ(AppSocket::send(socket, open), true);
    EXPECT_EQ(AppSocket::send(socket, AppSocket::Copy{"link"}), true);
    EXPECT_EQ(listening.messages(),
              (std::vector<AppSocket::Message>{open, AppSocket::Copy{"link"}}));
  }
  // Gone with its server; a stale file from a crash is replaced by the next.
  EXPECT_FALSE(fs::exists(socket));
  // An ordinary file now occupies the path, and the next server must still be able to bind there.
  dir.write("group.socket", "stale");
  Listening refusing(socket, false);
  // False and not empty: the server was reached and its handler said no.
  EXPECT_EQ(AppSocket::send(socket, AppSocket::Activate{}), false);
}

TEST(AppSocket, ALineItCannotReadIsAnsweredNo) {
  test::TempDir dir;
  const fs::path socket = dir / "group.socket";
  Listening listening(socket);
  // A plain socket is used because send() takes only messages it can encode, and this one must be
  // unknown to the receiver.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string line = "{\"message\":\"quit\"}\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char answer[64] = {};
  const auto got = ::read(fd, answer, sizeof answer - 1);
  ::close(fd);
  // This listener answers yes to whatever reaches its handler, so the no can only come from the
  // server itself, and the empty message list confirms it.
  EXPECT_EQ(std::string(answer, got > 0 ? static_cast<std::size_t>(got) : 0), "{\"ok\":false}\n");
  EXPECT_TRUE(listening.messages().empty());
}

// The socket's mode keeps other users out; should it ever let one in, the
// peer's credentials still do.
TEST(AppSocket, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path socket = dir / "group.socket";
  Listening listening(socket);
  ::chmod(socket.c_str(), 0666);

  // The child leaves only through _exit(), so it runs none of the test's destructors, which would
  // remove the parent's socket and folder. Its status names the step that went wrong: 3 for
  // changing user, 4 for connecting, 5 for an unexpected answer.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: after setuid() the process is no longer root and may not
    // change it.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    const char line[] = "{\"message\":\"activate\"}\n";
    // The server may have closed already: no SIGPIPE for that.
    [[maybe_unused]] auto sent = ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    char answer[16];
    // Closed without an answer (a reset if the line came after the close).
    ::_exit(::read(fd, answer, sizeof answer) <= 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Connections are served one after the other: this one comes after.
  EXPECT_EQ(AppSocket::send(socket, AppSocket::Activate{}), true);
  // Holds the parent's message alone, so the child's identical one was never handed on.
  EXPECT_EQ(listening.messages(), std::vector<AppSocket::Message>{AppSocket::Activate{}});
  EXPECT_EQ(
      listening.lines(),
      std::vector<std::string>{"Refused a connection from another user (uid " +
                               std::to_string(nobody->pw_uid) + ") on the application's socket"});
}
