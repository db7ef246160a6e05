#include "TrovCore/Update/Updates.hpp"

#include "Platform/Ed25519.hpp"

namespace trov::Updates {

namespace {

constexpr const char* kSite = "https://trov.example";
// The public halves of the maker's release keys (trov-codesign public-key).
constexpr const char* kTeamKey = "b7fd6200619c635a9481885378f2c7d5e031549bfb78e6ac3c16d1980c3e3734";
constexpr const char* kNotaryKey =
    "6e76701444cd7816e4308683c80a3f9fc158f4f63292d783426d5185e58f9d81";

}  // namespace

const std::string& feedURL() {
  static const std::string url = std::string(kSite) + "/downloads/latest.json";
  return url;
}

const std::string& pageURL() {
  static const std::string url = std::string(kSite) + "/mac";
  return url;
}

const CodeSignature::Keyring& keyring() {
  static const CodeSignature::Keyring keys{
      .teams = {{std::string(team), *Ed25519::fromHex(kTeamKey)}},
      .notaries = {*Ed25519::fromHex(kNotaryKey)},
  };
  return keys;
}

UpdateOutcome consider(const UpdateFeed& feed, const TrovVersion& installed,
                       const TrovVersion& os) {
  if (feed.minOS && os < *feed.minOS) {
    return {UpdateOutcome::Refused{"Trov " + feed.version.description() + " needs Linux " +
                                   feed.minOS->description()}};
  }
  if (installed < feed.version) return {UpdateOutcome::Newer{feed}};
  return {UpdateOutcome::UpToDate{}};
}

bool swapAtQuit(bool systemAsked, bool autoAllowed, bool asked,
                const std::optional<TrovVersion>& staged, const TrovVersion& installed) {
  return !systemAsked && staged && installed < *staged && (asked || autoAllowed);
}

}  // namespace trov::Updates
