#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JsonFwd.hpp"
#include "Platform/UserDefaults.hpp"
#include "TrovCore/Model/OfficeHours.hpp"
#include "TrovCore/Model/VolumeRules.hpp"

namespace trov {

// Everything the person sets, and the few facts the application remembers
// across launches; stored whole as JSON under the user-defaults key
// "settings".
struct AppSettings {
  static constexpr std::string_view defaultsKey = "settings";
  // The service the application talks to unless told otherwise.
  static constexpr std::string_view builtInServer = "https://trov.example.com";
  static constexpr std::string_view fallbackDeviceName = "This computer";

  std::string serverURL{builtInServer};
  bool limitOn = false;
  double limitMBps = 20.0;  // 1 MB = 1,000,000 bytes
  OfficeHours officeHours{.onlyOutside = false, .startMinute = 540, .endMinute = 1050};
  std::string deviceName{fallbackDeviceName};
  std::string clientName{};
  std::string email{};
  std::optional<std::string> defaultDestination{};
  std::optional<std::map<std::string, VolumeRules::Answer>> rememberedVolumes{};  // by volume UUID
  std::optional<std::map<std::string, std::string>> ingestPlaces{};  // volume UUID → trov path
  bool finderOn = true;
  std::optional<bool> finderChosen{};
  std::string finderRoot{};
  std::optional<std::vector<std::string>> finderFolders{};  // none shows every folder
  std::optional<bool> setupDone{};
  std::optional<bool> loginAsked{};
  std::optional<bool> loginApprovalSaid{};
  std::optional<bool> drivesAllowed{};
  std::optional<bool> diagnosticsOff{};  // none means on
  std::optional<bool> autoUpdate{};      // none means on

  bool operator==(const AppSettings&) const = default;

  // A new value with the defaults; the device is named after the host, or
  // "This computer" when it has no name.
  static AppSettings defaults(const std::optional<std::string>& hostName);

  // Whether the text, trimmed, is an http or https URL with a host.
  static bool isServer(std::string_view text);

  // The stored value, or none when it is missing or cannot be read whole.
  static std::optional<AppSettings> fromStored(const std::optional<std::string>& bytes);
  // The JSON text that is stored; none when the value cannot be written.
  std::optional<std::string> stored() const;

  // Whether automatic updates are allowed, read afresh from the stored
  // settings: their choice, and yes when there is none or they do not read.
  static bool autoUpdateAllowed(const UserDefaults& defaults);

  // The upload limit as bytes per second: 0 when off; otherwise the limit,
  // at least 0.1 MB/s, made whole and kept within what a 64-bit rate holds.
  std::int64_t limitBytesPerSecond() const;
  // The same as read at start-up: without the floor, so a negative limit
  // gives a negative rate (which the bucket takes as no limit).
  std::int64_t startupLimitBytesPerSecond() const;
};

// Where the service address in use came from.
enum class ServerSource { builtIn, environment, argument };
std::string_view rawValue(ServerSource source);  // "built in", "TROV_SERVER", "--server"
std::optional<ServerSource> serverSourceFrom(std::string_view rawValue);

Json encodeJson(const AppSettings& settings);
AppSettings decodeJson(const Json& j, std::type_identity<AppSettings>);

}  // namespace trov
