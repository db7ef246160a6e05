// The maker's own update source: the published feed and the public halves
// of the release keys (trov-codesign public-key).

#include "Platform/Ed25519.hpp"
#include "TrovCore/Update/UpdateSource.hpp"
#include "TrovCore/Update/Updates.hpp"

namespace trov::UpdateSource {

namespace {

constexpr const char* kTeamKey = "b7fd6200619c635a9481885378f2c7d5e031549bfb78e6ac3c16d1980c3e3734";
constexpr const char* kNotaryKey =
    "6e76701444cd7816e4308683c80a3f9fc158f4f63292d783426d5185e58f9d81";

}  // namespace

const std::string& feedURL() {
  static const std::string url = "https://trov.example/downloads/latest.json";
  return url;
}

const CodeSignature::Keyring& keyring() {
  static const CodeSignature::Keyring keys{
      .teams = {{std::string(Updates::team), *Ed25519::fromHex(kTeamKey)}},
      .notaries = {*Ed25519::fromHex(kNotaryKey)},
  };
  return keys;
}

const std::string& trustAnchors() {
  static const std::string none;
  return none;
}

}  // namespace trov::UpdateSource
