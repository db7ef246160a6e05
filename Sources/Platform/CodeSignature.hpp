#pragma once

// The code signature of an application bundle: a manifest of every entry of
// the bundle (relative path, type, mode bits, size, SHA-256, link target)
// with the signing identifier and team, signed with Ed25519 by the team's key
// and countersigned by the notary's. It lives in Contents/_CodeSignature:
//   manifest       the text below
//   manifest.sig   the team's 64-byte signature of the manifest
//   notary.sig     the notary's 64-byte signature of the manifest
// The manifest lists everything but Contents/_CodeSignature itself, in byte
// order of the paths, one entry a line:
//   trov-manifest 1
//   identifier <identifier>
//   team <team>
//   <path> file <mode> <size> <sha256>
//   <path> folder <mode>
//   <path> link <mode> <target>
// Paths, targets and the two names are percent-encoded (every byte outside
// "!" to "~", and "%"); modes are four octal digits.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace trov::CodeSignature {

inline constexpr std::string_view folderName = "Contents/_CodeSignature";

// The public keys a check trusts (raw 32-byte Ed25519 keys).
struct Keyring {
  struct TeamKey {
    std::string team;
    std::string publicKey;
  };
  std::vector<TeamKey> teams;
  std::vector<std::string> notaries;
};

// What a requirement demands. Only one form compiles:
//   anchor apple generic and identifier "<id>" and certificate
//   leaf[subject.OU] = "<team>" and notarized
// (tokens separated by spaces; the quoted texts non-empty, without quotes or
// backslashes).
struct Requirement {
  std::string identifier;
  std::string team;
};
std::optional<Requirement> compileRequirement(std::string_view text);

// Something in a bundle that cannot be signed (a device, a FIFO, a link that
// leaves the bundle), or a key that does not load.
class SigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The manifest of the bundle as it stands. Throws SigningError, or
// std::filesystem::filesystem_error when the tree cannot be read.
std::string manifestOf(const std::filesystem::path& bundle, std::string_view identifier,
                       std::string_view team);

// Writes manifest and manifest.sig (team key as PEM) and removes an older
// notary.sig; notarize() then adds notary.sig for the manifest there.
void sign(const std::filesystem::path& bundle, std::string_view identifier, std::string_view team,
          std::string_view teamPrivateKeyPem);
void notarize(const std::filesystem::path& bundle, std::string_view notaryPrivateKeyPem);

// Nothing when the bundle is signed by the requirement's team with a key of
// the keyring, for the requirement's identifier, notarized by a notary of
// the keyring, and its tree (walked without following links) matches the
// manifest exactly; otherwise why not, as a phrase on one line, with every
// name and team it gives quoted as a log quotes outside text. Throws
// Cancelled when `stop` fires.
std::optional<std::string> check(const std::filesystem::path& bundle,
                                 const Requirement& requirement, const Keyring& keyring,
                                 std::stop_token stop = {});

// Whether a symbolic link at `linkPath` (relative to the folder it must stay
// in) with `target` resolves inside that folder: the target is relative and
// climbs with leading ".." only, no higher than the folder. "." and ".."
// after a name are refused, so the answer never depends on other links. The
// link's own path counts as it lands on disk ("a/./b" and "a//b" are "a/b");
// one that climbs out itself is refused.
bool linkStaysInside(std::string_view linkPath, std::string_view target);

// The regular file at `relative` inside `bundle` (a folder itself), with no
// link followed at any step, read only when it holds at most `most` bytes;
// nothing otherwise. What a bundle says about itself is read this way, so a
// link, a FIFO or a device in an unchecked bundle can neither hang the
// reader nor feed it without end.
std::optional<std::string> readInBundle(const std::filesystem::path& bundle,
                                        std::string_view relative, std::size_t most);

}  // namespace trov::CodeSignature
