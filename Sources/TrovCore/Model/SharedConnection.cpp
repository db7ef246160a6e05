/*
 * Converts the connection record to and from JSON, keeps it as one file in the group container,
 * and derives the display name, folder filter and domain identifier from its fields. The store's
 * folder lookup turns a group identifier into a path or nothing, and that result is passed to
 * read, write and clear, which do nothing without it. The domain identifier depends only on the
 * bundle identifier and the root path, so a new token or server leaves it unchanged.
 */
#include "TrovCore/Model/SharedConnection.hpp"

#include <cstdio>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Platform/MainBundle.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace trov {

namespace {

// FNV-1a, 32 bits, over the bytes as they are: the same root path gives the
// same domain on every machine and in every process.
std::string stableHash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  // Unsigned, because a signed char of 0x80 or above would be sign-extended and flip the upper 24
  // bits of the hash too.
  for (unsigned char b : text) {
    h ^= b;
    h *= 16777619u;
  }
  // Eight hex digits and the terminating null; %08x pads small hashes with zeros, so the length is
  // constant.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An absolute URL of RFC 3986 characters only: a scheme, ":", and the rest.
bool isValidURL(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits, "+", "-" and "." may follow the first letter of a scheme but not begin it.
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return false;
  }
  static constexpr std::string_view allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: in "a:%4" i is 2 and the size 4, so it is
      // refused before text[4] is read.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (allowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::filesystem::path fileIn(const std::filesystem::path& folder) {
  return folder / SharedStore::fileName;
}

}  // namespace

std::optional<std::set<std::string>> SharedConnection::shownFolders() const {
  // An empty list counts as no filter, so the result is never an empty set, which would read as
  // "show nothing".
  if (!folders || folders->empty()) return std::nullopt;
  return std::set<std::string>(folders->begin(), folders->end());
}

std::optional<std::string> SharedConnection::serverURL() const {
  if (!isValidURL(server)) return std::nullopt;
  return server;
}

std::string SharedConnection::displayName() const {
  if (rootPath.empty()) return clientName;
  const auto slash = rootPath.rfind('/');
  // "Jobs/2024" gives "2024"; a path without a slash is used whole.
  const std::string last = slash == std::string::npos ? rootPath : rootPath.substr(slash + 1);
  return clientName + " (" + last + ")";
}

std::string SharedConnection::domainPrefix(std::string_view bundleID) {
  if (bundleID == AppIdentity::shippingBundleID) return "example.trov.finder.";
  return std::string(bundleID) + ".finder.";
}

std::string SharedConnection::domainIdentifier(std::string_view bundleID) const {
  // "trov" is not eight hex digits, so the whole trov can't share an identifier with a hashed
  // root. The path is hashed as spelled: another spelling of the same folder gives another domain.
  return domainPrefix(bundleID) + (rootPath.empty() ? "trov" : stableHash(rootPath));
}

std::string SharedConnection::domainIdentifier() const {
  return domainIdentifier(AppIdentity::bundleID());
}

Json encodeJson(const SharedConnection& c) {
  Json j = Json::object();
  json::put(j, "server", c.server);
  json::put(j, "token", c.token);
  json::put(j, "clientName", c.clientName);
  json::put(j, "rootPath", c.rootPath);
  json::put(j, "rootID", c.rootID);
  json::put(j, "level", c.level);
  json::put(j, "folders", c.folders);
  return j;
}

SharedConnection decodeJson(const Json& j, std::type_identity<SharedConnection>) {
  // Filled by position, so the order must follow the struct's members; the first four are all
  // strings, and swapping two would still compile.
  return {json::required<std::string>(j, "server"),
          json::required<std::string>(j, "token"),
          json::required<std::string>(j, "clientName"),
          json::required<std::string>(j, "rootPath"),
          json::required<std::int64_t>(j, "rootID"),
          json::required<std::int64_t>(j, "level"),
          json::optional<std::vector<std::string>>(j, "folders")};
}

std::optional<std::string> SharedStore::groupID() {
  return MainBundle::infoString(infoKey);
}

std::optional<std::filesystem::path> SharedStore::folder(const std::optional<std::string>& group) {
  // A group passed in wins even when it is empty: that yields no folder, not a fall back to
  // groupID().
  const std::optional<std::string> id = group ? group : groupID();
  if (!id || id->empty()) return std::nullopt;
  // The identifier names one folder; it cannot reach outside the data folder.
  if (*id == "." || *id == ".." || id->find('/') != std::string::npos ||
      id->find('\0') != std::string::npos)
    return std::nullopt;
  return Folders::fromEnvironment().groupContainer(*id);
}

std::optional<SharedConnection> SharedStore::read(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  return container::read<SharedConnection>(fileIn(*folder));
}

bool SharedStore::write(const SharedConnection& connection,
                        const std::optional<std::filesystem::path>& folder) {
  // The folder is made here because looking it up creates nothing.
  if (!folder || !container::makeFolder(*folder)) return false;
  // Made 0600 before the token is written; if the mode cannot be set the
  // temporary file is removed and the old file stays.
  return container::write(fileIn(*folder), encodeJson(connection), 0600);
}

void SharedStore::clear(const std::optional<std::filesystem::path>& folder) {
  if (folder) container::remove(fileIn(*folder));
}

}  // namespace trov
