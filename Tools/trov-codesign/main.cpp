// trov-codesign: signs a bundle so the updater accepts it.
//
//   trov-codesign keygen KEY.pem              a new private key; prints its public half
//   trov-codesign public-key KEY.pem          prints the public half (hex) for a keyring
//   trov-codesign sign --key KEY.pem [--identifier ID] [--team TEAM]
//                 [--notary-key NOTARY.pem] BUNDLE
//   trov-codesign notarize --key NOTARY.pem BUNDLE
//   trov-codesign verify [--identifier ID] [--team TEAM] [--team-public HEX]
//                 [--notary-public HEX] BUNDLE
//   trov-codesign zip BUNDLE ARCHIVE.zip      the release archive, BUNDLE at its top
//
// The identifier and team default to the shipping build's; verify trusts
// the keys built into Trov unless public keys are given.

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Platform/CodeSignature.hpp"
#include "Platform/Ed25519.hpp"
#include "Platform/Files.hpp"
#include "Platform/ZipArchive.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovCore/Update/Updates.hpp"

namespace {

using namespace trov;

struct Usage {};

struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> words;

  std::string option(const std::string& name, std::string fallback = {}) const {
    auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
  }
  const std::string& word(std::size_t i) const {
    if (i >= words.size()) throw Usage{};
    return words[i];
  }
};

Arguments parse(int argc, char** argv) {
  Arguments args;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) throw Usage{};
      args.options[a.substr(2)] = argv[++i];
    } else {
      args.words.push_back(a);
    }
  }
  return args;
}

std::string readKey(const std::string& path) {
  auto text = readFile(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  return *text;
}

std::string rawKey(const std::string& hex) {
  auto raw = Ed25519::fromHex(hex);
  if (!raw || raw->size() != Ed25519::publicKeySize) {
    throw std::runtime_error("not a public key: " + hex);
  }
  return *raw;
}

int run(const std::string& command, const Arguments& args) {
  const std::string identifier =
      args.option("identifier", std::string(AppIdentity::shippingBundleID));
  const std::string team = args.option("team", std::string(Updates::team));
  if (command == "keygen") {
    const std::string key = Ed25519::generatePrivateKey();
    writeFileAtomically(args.word(0), key, 0600);
    std::cout << Ed25519::toHex(Ed25519::publicKeyOf(key)) << "\n";
  } else if (command == "public-key") {
    std::cout << Ed25519::toHex(Ed25519::publicKeyOf(readKey(args.word(0)))) << "\n";
  } else if (command == "sign") {
    const std::string key = args.option("key");
    if (key.empty()) throw Usage{};
    CodeSignature::sign(args.word(0), identifier, team, readKey(key));
    if (const std::string notary = args.option("notary-key"); !notary.empty()) {
      CodeSignature::notarize(args.word(0), readKey(notary));
    }
  } else if (command == "notarize") {
    const std::string key = args.option("key");
    if (key.empty()) throw Usage{};
    CodeSignature::notarize(args.word(0), readKey(key));
  } else if (command == "verify") {
    CodeSignature::Keyring keyring = Updates::keyring();
    if (const std::string hex = args.option("team-public"); !hex.empty()) {
      keyring.teams = {{team, rawKey(hex)}};
    }
    if (const std::string hex = args.option("notary-public"); !hex.empty()) {
      keyring.notaries = {rawKey(hex)};
    }
    try {
      UpdateVerify::checkSignature(args.word(0), UpdateVerify::requirement(team, identifier),
                                   keyring);
    } catch (const UpdateVerify::Problem& p) {
      std::cerr << p.description() << "\n";
      return 1;
    }
    std::cout << args.word(0) << ": good\n";
  } else if (command == "zip") {
    ZipArchive::pack(args.word(0), args.word(1));
  } else {
    throw Usage{};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: trov-codesign keygen|public-key|sign|notarize|verify|zip ...\n";
    return 2;
  }
  try {
    return run(argv[1], parse(argc, argv));
  } catch (const Usage&) {
    std::cerr << "usage: trov-codesign keygen|public-key|sign|notarize|verify|zip ... "
                 "(see the comment at the top of Tools/trov-codesign/main.cpp)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "trov-codesign: " << e.what() << "\n";
    return 1;
  }
}
