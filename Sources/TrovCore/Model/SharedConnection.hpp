#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JsonFwd.hpp"

namespace trov {

// What the application hands to the extensions in connection.json.
struct SharedConnection {
  std::string server;      // the service address the application uses
  std::string token;       // the device token, in plain (the file is 0600)
  std::string clientName;  // the signed-in device's client name
  std::string rootPath;    // the trov folder shown; empty for the whole trov
  std::int64_t rootID = 0;
  std::int64_t level = 0;                           // access level, in the service's numbering
  std::optional<std::vector<std::string>> folders;  // top-level folders shown; absent: all

  bool operator==(const SharedConnection&) const = default;

  // The names of `folders` when present and not empty; absent means all.
  std::optional<std::set<std::string>> shownFolders() const;
  // `server` when it is a valid URL; absent otherwise.
  std::optional<std::string> serverURL() const;
  // The client name, with the root folder's last component in brackets.
  std::string displayName() const;

  // "example.trov.finder." for the shipping build, else the bundle
  // identifier and ".finder.".
  static std::string domainPrefix(std::string_view bundleID);
  // The prefix and "trov" for the whole trov, else the FNV-1a hash of the
  // root path as eight lower-case hex digits.
  std::string domainIdentifier(std::string_view bundleID) const;
  // The same for the running build.
  std::string domainIdentifier() const;
};

Json encodeJson(const SharedConnection& c);
SharedConnection decodeJson(const Json& j, std::type_identity<SharedConnection>);

// The application-group container and connection.json in it. Every store of
// the container takes the folder as an argument and does nothing without
// one (a build without an application group).
class SharedStore {
 public:
  static constexpr std::string_view fileName = "connection.json";
  static constexpr std::string_view infoKey = "TROVAppGroup";

  // The program's TROVAppGroup value; absent when unset.
  static std::optional<std::string> groupID();
  // The container folder of `group` (or of groupID()); absent without an
  // identifier, for an empty one, or when no folder can stand for it.
  // Creates nothing.
  static std::optional<std::filesystem::path> folder(
      const std::optional<std::string>& group = std::nullopt);

  // The connection, or absent when there is none or it does not decode.
  static std::optional<SharedConnection> read(const std::optional<std::filesystem::path>& folder);
  // False without a folder or when any step fails. The file is never
  // readable by others, not even for a moment.
  static bool write(const SharedConnection& connection,
                    const std::optional<std::filesystem::path>& folder);
  // Removes connection.json; failures are ignored.
  static void clear(const std::optional<std::filesystem::path>& folder);
};

}  // namespace trov
