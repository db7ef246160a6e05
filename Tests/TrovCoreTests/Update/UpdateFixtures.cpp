/*
 * Supplies the update tests with signed bundles, a scriptable TLS server and small process and
 * file helpers. Bundles are signed with keys generated once per process, and the matching public
 * keys form the keyring that tests give the fetcher. The server answers each connection from a
 * table of paths that tests may change while it runs; one mutex guards that table and the request
 * counts.
 */
#include "UpdateFixtures.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "Platform/Ed25519.hpp"
#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "Support/TestCertificates.hpp"
#include "TrovCore/Update/UpdateSwap.hpp"
#include "TrovCore/Update/Updates.hpp"

namespace trov::test {

std::filesystem::path exchangeProgram() {
  return TROV_EXCHANGE_PROGRAM;
}

// The local static is built once, even with several threads, so a bundle signed anywhere in the
// process verifies against this keyring. The keyring holds only public halves.
const SigningKeys& SigningKeys::shared() {
  static const SigningKeys keys = [] {
    SigningKeys k;
    k.team = Ed25519::generatePrivateKey();
    k.notary = Ed25519::generatePrivateKey();
    k.keyring.teams = {{std::string(Updates::team), Ed25519::publicKeyOf(k.team)}};
    k.keyring.notaries = {Ed25519::publicKeyOf(k.notary)};
    return k;
  }();
  return keys;
}

// Keys and values go in unescaped, so they must not contain & or <.
std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : pairs) {
    text += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  }
  return text + "</dict>\n</plist>\n";
}

// The path must be fresh, since create_symlink throws on an existing link. Signing comes last,
// once every file is in place.
std::filesystem::path makeBundle(const std::filesystem::path& path, const BundleSpec& spec) {
  const auto contents = path / "Contents";
  createFolder(contents / "MacOS");
  createFolder(contents / "Resources");
  createFolder(contents / "Frameworks");
  writeFileAtomically(contents / "Info.plist",
                      infoPlist({{"CFBundleIdentifier", spec.identifier},
                                 {"CFBundleShortVersionString", spec.version}}));
  // Given the exchange option, the script becomes the exchanger with all its arguments. Otherwise
  // it leaves an empty marker three levels above MacOS: for 3.3, launched-3.3 next to the bundle.
  writeFileAtomically(contents / "MacOS" / "Trov",
                      "#!/bin/sh\nif [ \"${1-}\" = " + std::string(UpdateSwap::exchangeOption) +
                          " ]; then exec " + UpdateSwap::quote(spec.exchanger.string()) +
                          " \"$@\"; fi\n: > \"$(dirname \"$0\")/../../../launched-" + spec.version +
                          "\"\n",
                      0755);
  writeFileAtomically(contents / "Resources" / "notes.txt", "version " + spec.version + "\n");
  std::filesystem::create_symlink("../Resources", contents / "Frameworks" / "Current");
  if (spec.sign) {
    const auto& keys = SigningKeys::shared();
    CodeSignature::sign(path, spec.identifier, Updates::team, keys.team);
    if (spec.notarize) CodeSignature::notarize(path, keys.notary);
  }
  return path;
}

FeedServer::FeedServer() {
  server_ = std::make_unique<TlsTestServer>(
      TestCertificateAuthority::shared().issue({"127.0.0.1", "localhost"}),
      [this](TlsTestServer::Connection& c) {
        const std::string head = c.readHead();
        // The path lies between the first two spaces: in "GET /loop HTTP/1.1" they are at 3 and 9,
        // giving five characters from 4.
        const auto start = head.find(' ');
        const auto end = head.find(' ', start + 1);
        if (start == std::string::npos || end == std::string::npos) return;
        const std::string path = head.substr(start + 1, end - start - 1);
        Answer answer{.status = 404, .body = "no such thing"};
        {
          // The answer is copied and the lock dropped before anything is sent, so an endless
          // answer does not block tests from changing or counting others. Unknown paths are
          // counted too.
          std::lock_guard lock(mutex_);
          ++counts_[path];
          if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
        if (!answer.location.empty()) reply += "Location: " + answer.location + "\r\n";
        const bool streamed = answer.piece > 0;
        // A streamed answer of 0 bytes never ends, so it has no length to announce.
        if (answer.sendLength && (!streamed || answer.bytes > 0)) {
          reply += "Content-Length: " +
                   std::to_string(streamed ? answer.bytes
                                           : static_cast<std::int64_t>(answer.body.size())) +
                   "\r\n";
        }
        reply += "Connection: close\r\n\r\n";
        if (!streamed) {
          c.write(reply + answer.body);
          c.close();
          return;
        }
        c.write(reply);
        // Until the client hangs up (the write throws) or the server stops.
        const std::string piece(answer.piece, 'x');
        // The last piece is cut to fit: 10 bytes in pieces of 4 go out as 4, 4 and 2.
        for (std::int64_t sent = 0; answer.bytes == 0 || sent < answer.bytes;
             sent += static_cast<std::int64_t>(piece.size())) {
          c.write(answer.bytes == 0
                      ? piece
                      : piece.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                            answer.bytes - sent, piece.size()))));
          if (answer.every.count() > 0) std::this_thread::sleep_for(answer.every);
        }
        c.close();
      });
}

std::string FeedServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
}

std::int64_t FeedServer::port() const {
  return server_->port();
}

void FeedServer::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

int FeedServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

// The session trusts the authority that issued the server's certificate.
std::unique_ptr<HttpSession> FeedServer::session() {
  return makeHttpSession({.caPem = TestCertificateAuthority::shared().certificatePem()});
}

std::string feedJSON(const std::string& version, const std::string& url, std::int64_t bytes,
                     const std::string& sha256) {
  return "{\"version\":\"" + version + "\",\"url\":\"" + url +
         "\",\"bytes\":" + std::to_string(bytes) + ",\"sha256\":\"" + sha256 + "\"}";
}

// Setting the immutable flag can fail, for want of privilege or file system support; made_ records
// whether it worked.
Unremovable::Unremovable(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  made_ = fd_ >= 0 && set(true);
}

// The flag is cleared before the descriptor it needs is closed. Calling this twice is harmless.
void Unremovable::release() {
  if (made_) set(false);
  made_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads the flags first so that the file's other attributes are kept.
bool Unremovable::set(bool on) {
  int flags = 0;
  if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
}

// A signal may interrupt the wait, so it is retried. A child ended by a signal gives -1.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waiting reaps the child; until then its pid would still exist as a zombie.
pid_t goneProcess() {
  const pid_t pid = spawnDetached("/bin/true", {});
  waitFor(pid);
  return pid;
}

// A missing folder gives an empty list. Sorting is needed because directory order is unspecified.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trov::test
