// trov-sign-in --server URL --code CODE [--device NAME]
// trov-sign-in --server URL --check
//
// Signs Trov in on this computer as its sign-in sheet does with a code:
// claims a device token from the trov with the code and keeps it in Trov's
// keychain of this user (under $XDG_DATA_HOME), where Trov reads it as it
// starts. `make run` uses it, so that Trov runs signed in as a person's
// sign-in leaves it, and "Disconnect this computer" and a sign-in with
// another code work as they do for anyone. With --check it only says
// whether the keychain holds a token the trov takes (exit 0) or not (3).
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Files.hpp"
#include "Platform/SecretStore.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace {

int usage() {
  std::cerr << "usage: trov-sign-in --server URL --code CODE [--device NAME]\n"
               "       trov-sign-in --server URL --check\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trov;
  std::string server, code, device = "make run";
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check") {
      check = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--server")
      server = argv[++i];
    else if (arg == "--code")
      code = argv[++i];
    else if (arg == "--device")
      device = argv[++i];
    else
      return usage();
  }
  if (server.empty() || (code.empty() && !check)) return usage();
  FileSecretStore secrets(FileSecretStore::defaultFolder(Folders::fromEnvironment().dataHome));
  Keychain keychain(secrets);
  const std::string service(AppIdentity::shippingBundleID);
  try {
    if (check) {
      const auto token = keychain.read(service);
      if (!token) return 3;
      HTTPTrovAPI api(
          server, [token] { return token; }, std::make_shared<LANRouter>(), "app");
      const WhoAmI who = api.whoami({});
      std::cout << "Trov is signed in as " << who.email << " to " << who.client << std::endl;
      return 0;
    }
    HTTPTrovAPI api(
        server, [] { return std::optional<std::string>(); }, std::make_shared<LANRouter>(), "app");
    const DeviceClaim claim = api.claim(code, device, {});
    keychain.write(claim.token, service);
    std::cout << "Signed in as " << claim.email << " to " << claim.client_name << std::endl;
  } catch (const std::exception& error) {
    if (check) return 3;  // refused or unanswered: a sign-in is needed
    std::cerr << "trov-sign-in: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
