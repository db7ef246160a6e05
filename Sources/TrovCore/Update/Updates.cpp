/*
 * Decides what a fetched feed means for the installed version and whether a staged build goes in
 * at quit; the feed address and the keyring are passed through from UpdateSource.
 */
#include "TrovCore/Update/Updates.hpp"

#include "TrovCore/Update/UpdateSource.hpp"

namespace trov::Updates {

const std::string& feedURL() {
  return UpdateSource::feedURL();
}

const std::string& pageURL() {
  static const std::string url = "https://trov.example/mac";
  return url;
}

const CodeSignature::Keyring& keyring() {
  return UpdateSource::keyring();
}

UpdateOutcome consider(const UpdateFeed& feed, const TrovVersion& installed,
                       const TrovVersion& os) {
  if (feed.minOS && os < *feed.minOS) {
    return {UpdateOutcome::Refused{"Trov " + feed.version.description() + " needs Linux " +
                                   feed.minOS->description()}};
  }
  // An equal version and a feed older than the installed copy both end as UpToDate, so a feed
  // can't offer a downgrade.
  if (installed < feed.version) return {UpdateOutcome::Newer{feed}};
  return {UpdateOutcome::UpToDate{}};
}

bool swapAtQuit(bool systemAsked, bool autoAllowed, bool asked,
                const std::optional<TrovVersion>& staged, const TrovVersion& installed) {
  return !systemAsked && staged && installed < *staged && (asked || autoAllowed);
}

}  // namespace trov::Updates
