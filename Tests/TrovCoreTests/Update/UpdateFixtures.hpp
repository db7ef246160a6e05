#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CodeSignature.hpp"
#include "Platform/HttpSession.hpp"
#include "Support/TlsTestServer.hpp"
#include "TrovCore/Update/TrovVersion.hpp"

namespace trov::test {

// The Trov program's folder exchange on its own.
std::filesystem::path exchangeProgram();

// A version known to read.
inline TrovVersion version(const char* text) {
  return *TrovVersion::parse(text);
}

// Throw-away signing keys: the team key filed under the maker's team, and
// the notary's.
struct SigningKeys {
  std::string team;    // private, PEM
  std::string notary;  // private, PEM
  CodeSignature::Keyring keyring;

  static const SigningKeys& shared();
};

// A bundle laid out as the updater expects: Contents/Info.plist with the
// version, an executable Contents/MacOS/Trov that leaves "launched-<version>"
// beside the bundle when run and hands the program's folder exchange to
// `exchanger`, a resource and a link inside. Signed and notarized with the
// shared keys unless told otherwise.
struct BundleSpec {
  std::string version = "3.3";
  std::string identifier = "example.trov.mac";
  bool sign = true;
  bool notarize = true;
  std::filesystem::path exchanger = exchangeProgram();
};
std::filesystem::path makeBundle(const std::filesystem::path& path, const BundleSpec& spec = {});

// The property list text of an Info.plist holding these pairs.
std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& pairs);

// An HTTPS server on 127.0.0.1 with a certificate of the shared test
// authority for 127.0.0.1 and localhost (one server under two host names),
// answering each path with what the test set for it (404 when
// nothing was set).
class FeedServer {
 public:
  struct Answer {
    int status = 200;
    std::string body{};
    bool sendLength = true;
    std::string location{};  // sent as a Location header (a redirect)
    // In place of `body`: `piece` bytes sent every `every` until `bytes`
    // have gone (0: until the client stops reading); the length is sent
    // when it is known.
    std::size_t piece = 0;
    std::chrono::milliseconds every{0};
    std::int64_t bytes = 0;
  };

  FeedServer();
  std::string url(const std::string& path) const;
  std::int64_t port() const;
  void answer(const std::string& path, Answer answer);
  // How many requests asked for the path.
  int requests(const std::string& path) const;
  // A session that trusts the test authority.
  static std::unique_ptr<HttpSession> session();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::unique_ptr<TlsTestServer> server_;
};

// A feed document for a build at `url`.
std::string feedJSON(const std::string& version, const std::string& url, std::int64_t bytes,
                     const std::string& sha256);

// A file or folder that nobody, root included, may remove or rename while
// this lives (the immutable attribute), so the folders holding it cannot be
// removed either; it follows the entry wherever a rename takes it. Whether
// the file system and this user could make it so is in `made`.
class Unremovable {
 public:
  explicit Unremovable(const std::filesystem::path& path);
  ~Unremovable() { release(); }
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  bool made() const { return made_; }
  // Removable again from here on.
  void release();

 private:
  bool set(bool on);
  int fd_;
  bool made_ = false;
};

// A process id that no longer belongs to anything.
pid_t goneProcess();
// The exit status of a child, or -1 when a signal ended it.
int waitFor(pid_t pid);

// Names of the entries of a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

}  // namespace trov::test
