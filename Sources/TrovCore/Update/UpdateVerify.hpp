#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/CodeSignature.hpp"
#include "TrovCore/Update/TrovVersion.hpp"

namespace trov {

// The checks a downloaded or staged build must pass: the archive's hash, the
// bundle's version and its code signature.
namespace UpdateVerify {

// Why a build was refused; what() is the sentence shown and logged.
class Problem : public std::exception {
 public:
  enum class Kind {
    hashMismatch,
    wrongVersion,
    notOurs,
    noApp,
    unreadableVersion,
    wrongIdentifier
  };

  static Problem hashMismatch(std::string got, std::string wanted) {
    return Problem(Kind::hashMismatch, std::move(got), std::move(wanted));
  }
  static Problem wrongVersion(std::string got, std::string wanted) {
    return Problem(Kind::wrongVersion, std::move(got), std::move(wanted));
  }
  static Problem notOurs(std::string why) { return Problem(Kind::notOurs, std::move(why), {}); }
  static Problem noApp() { return Problem(Kind::noApp, {}, {}); }
  static Problem unreadableVersion() { return Problem(Kind::unreadableVersion, {}, {}); }
  // The bundle's Info.plist names another identifier (`got`, empty when it
  // names none) than the one it is signed for (`wanted`).
  static Problem wrongIdentifier(std::string got, std::string wanted) {
    return Problem(Kind::wrongIdentifier, std::move(got), std::move(wanted));
  }

  Kind kind() const { return kind_; }
  // got, or the why of notOurs; wanted.
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const Problem& a, const Problem& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_;
  }

 private:
  Problem(Kind kind, std::string first, std::string second);
  Kind kind_;
  std::string first_;
  std::string second_;
  std::string description_;
};

// The file's SHA-256 in lower-case hexadecimal, read in 1 MiB blocks.
// Throws FileError; Cancelled when `stop` fires.
std::string sha256(const std::filesystem::path& file, std::stop_token stop = {});

// Throws hashMismatch unless the file's digest equals `wanted` lower-cased.
void checkFile(const std::filesystem::path& file, std::string_view wanted,
               std::stop_token stop = {});

// anchor apple generic and identifier "<identifier>" and certificate
// leaf[subject.OU] = "<team>" and notarized
std::string requirement(std::string_view team, std::string_view identifier);

// Throws notOurs unless the bundle's signature satisfies the requirement
// with the keys of `keyring`.
void checkSignature(const std::filesystem::path& app, std::string_view requirement,
                    const CodeSignature::Keyring& keyring, std::stop_token stop = {});

// An Info.plist is a few KiB; a larger one is not read.
inline constexpr std::size_t mostInfoPlist = 256 * 1024;

// The CFBundleShortVersionString of Contents/Info.plist, or nothing. The
// file is read only when it is a regular file reached through no link and
// no larger than mostInfoPlist.
std::optional<TrovVersion> version(const std::filesystem::path& app);

// A folder (never a link) named *.app, signed as the requirement says, of
// version `expected`, whose Info.plist names the identifier it is signed for
// (the running program takes its identity from there). Throws noApp,
// notOurs, unreadableVersion, wrongVersion or wrongIdentifier, in that
// order.
void checkApp(const std::filesystem::path& app, const TrovVersion& expected,
              std::string_view requirement, const CodeSignature::Keyring& keyring,
              std::stop_token stop = {});

}  // namespace UpdateVerify

}  // namespace trov
