/*
 * Vets a download in two stages: checkFile compares an archive's digest with the published one,
 * and checkApp takes an unpacked bundle through folder shape, signature, version and identifier.
 * Each check either returns quietly or throws a Problem, so the first failure ends the run and
 * names the reason. The order in checkApp matters, because the version and identifier are read
 * from Info.plist only after the signature over the bundle has held.
 */
#include "TrovCore/Update/UpdateVerify.hpp"

#include <sys/stat.h>

#include "Platform/PropertyList.hpp"
#include "Platform/Text.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

namespace trov::UpdateVerify {

Problem::Problem(Kind kind, std::string first, std::string second)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)) {
  // The sentence is put together once, here, because what() is noexcept and returns a pointer into
  // description_; building it there could throw or leave the pointer dangling.
  switch (kind_) {
    case Kind::hashMismatch:
      description_ = "the download did not match the published hash";
      break;
    case Kind::wrongVersion:
      description_ = "the download is " + first_ + ", not " + second_;
      break;
    case Kind::notOurs:
      description_ = "the download is not a signed, notarized Trov: " + first_;
      break;
    case Kind::noApp:
      description_ = "the download has no Trov.app in it";
      break;
    case Kind::unreadableVersion:
      description_ = "the downloaded app has no version in it";
      break;
    case Kind::wrongIdentifier:
      description_ =
          first_.empty()
              ? "the download's Info.plist names no identifier, not " + second_
              : "the download's Info.plist names " + quotedForLog(first_) + ", not " + second_;
      break;
  }
}

std::string sha256(const std::filesystem::path& file, std::stop_token stop) {
  // The byte count is ignored: the callback serves only to end the hashing, by returning false
  // once a stop is asked for.
  return FileHasher::sha256Of(file, [&](std::int64_t) { return !stop.stop_requested(); });
}

void checkFile(const std::filesystem::path& file, std::string_view wanted, std::stop_token stop) {
  const std::string got = sha256(file, stop);
  std::string lowered(wanted);
  for (char& c : lowered) {
    // Only ASCII capitals change, whatever the locale: 'A' (65) becomes 'a' (97). A published
    // "AB12" thus matches the lower-case "ab12" that sha256 gives.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (got != lowered) throw Problem::hashMismatch(got, lowered);
}

std::string requirement(std::string_view team, std::string_view identifier) {
  // Both values go between double quotes as they stand, so neither may contain a double quote.
  return "anchor apple generic and identifier \"" + std::string(identifier) +
         "\" and certificate leaf[subject.OU] = \"" + std::string(team) + "\" and notarized";
}

void checkSignature(const std::filesystem::path& app, std::string_view requirement,
                    const CodeSignature::Keyring& keyring, std::stop_token stop) {
  const auto compiled = CodeSignature::compileRequirement(requirement);
  // A requirement that cannot be compiled refuses the build instead of skipping the check.
  if (!compiled) throw Problem::notOurs("the requirement would not compile");
  if (auto why = CodeSignature::check(app, *compiled, keyring, stop)) {
    throw Problem::notOurs(*why);
  }
}

namespace {

// The text under `key` in the bundle's Info.plist, or nothing.
std::optional<std::string> infoString(const std::filesystem::path& app, std::string_view key) {
  // A missing or oversized file, one that does not parse, a root that is no dictionary and a value
  // that is no string all end as nothing, so callers cannot tell these apart.
  const auto bytes = CodeSignature::readInBundle(app, "Contents/Info.plist", mostInfoPlist);
  if (!bytes) return std::nullopt;
  const auto plist = parsePropertyList(*bytes);
  if (!plist || plist->kind != PropertyList::Kind::dictionary) return std::nullopt;
  const PropertyList* text = plist->find(key);
  if (!text || !text->string()) return std::nullopt;
  return *text->string();
}

}  // namespace

std::optional<TrovVersion> version(const std::filesystem::path& app) {
  const auto text = infoString(app, "CFBundleShortVersionString");
  if (!text) return std::nullopt;
  return TrovVersion::parse(*text);
}

void checkApp(const std::filesystem::path& app, const TrovVersion& expected,
              std::string_view requirement, const CodeSignature::Keyring& keyring,
              std::stop_token stop) {
  // lstat: a link named Trov.app is no bundle, wherever it points.
  struct stat info {};
  if (::lstat(app.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throw Problem::noApp();
  // The comparison is case-sensitive, and a folder named just ".app" has no extension by the path
  // rules, so it is refused too.
  if (app.extension() != ".app") throw Problem::noApp();
  // The signature first: until it holds, nothing in the bundle is read for
  // what it says, only hashed.
  checkSignature(app, requirement, keyring, stop);
  const auto found = version(app);
  if (!found) throw Problem::unreadableVersion();
  if (!(*found == expected)) {
    throw Problem::wrongVersion(found->description(), expected.description());
  }
  // The signature holds for its identifier: the one the bundle tells the
  // program it runs as must be the same, or the installed build would take
  // itself for another (a test build, which never updates).
  const auto signedFor = CodeSignature::compileRequirement(requirement);
  // A missing identifier becomes the empty string, which differs from the signed one and is
  // reported as naming none.
  const std::string named = infoString(app, "CFBundleIdentifier").value_or("");
  if (signedFor && named != signedFor->identifier) {
    throw Problem::wrongIdentifier(named, signedFor->identifier);
  }
}

}  // namespace trov::UpdateVerify
