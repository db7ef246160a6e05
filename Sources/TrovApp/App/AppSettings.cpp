/*
 * Converts the settings to and from their stored JSON, checks server addresses and turns the
 * upload limit into bytes per second. Reading is all or nothing: text that does not decode gives
 * no settings, and the caller chooses what to fall back on. Encoder and decoder share the same key
 * names, so a field has to be added to both to survive a relaunch.
 */
#include "TrovApp/App/AppSettings.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/UrlComponents.hpp"

namespace trov {

namespace {

// The largest limit whose rate in bytes per second still fits a 64-bit
// integer, with room to spare.
constexpr double largestMBps = 9.0e12;
constexpr double bytesPerMB = 1'000'000.0;

// Not-a-number is replaced first, because std::clamp would let it through and casting it to an
// integer is undefined. 20.0 gives 20,000,000, and the largest limit gives 9.0e18, just under the
// 64-bit maximum of about 9.22e18.
std::int64_t toBytesPerSecond(double mbps, double floor) {
  if (std::isnan(mbps)) mbps = floor;
  return static_cast<std::int64_t>(std::clamp(mbps, floor, largestMBps) * bytesPerMB);
}

}  // namespace

AppSettings AppSettings::defaults(const std::optional<std::string>& hostName) {
  AppSettings settings;
  // An empty host name is treated like a missing one, so the device keeps its default name.
  if (hostName && !hostName->empty()) settings.deviceName = *hostName;
  return settings;
}

bool AppSettings::isServer(std::string_view text) {
  const auto url = UrlComponents::parse(trimmedWhitespaceAndNewlines(text));
  return url && (url->scheme == "https" || url->scheme == "http") && !url->host.empty();
}

std::optional<AppSettings> AppSettings::fromStored(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  try {
    return json::decode<AppSettings>(json::parse(*bytes));
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

std::optional<std::string> AppSettings::stored() const {
  try {
    return json::encode(*this).dump();
  } catch (const std::exception&) {
    return std::nullopt;  // a non-finite limit, or text that is not UTF-8
  }
}

bool AppSettings::autoUpdateAllowed(const UserDefaults& defaults) {
  const auto stored = fromStored(defaults.data(defaultsKey));
  // Only a stored, explicit false says no; missing settings, unreadable ones and ones without a
  // choice all allow updates.
  return !stored || stored->autoUpdate.value_or(true);
}

std::int64_t AppSettings::limitBytesPerSecond() const {
  // The floor keeps a limit that is switched on from becoming 0, which stands for off: 0.05 is
  // raised to 0.1 and gives 100,000.
  return limitOn ? toBytesPerSecond(limitMBps, 0.1) : 0;
}

std::int64_t AppSettings::startupLimitBytesPerSecond() const {
  // Not-a-number is caught here because the conversion would turn it into the floor, which is a
  // huge negative rate in this case. With that floor 0.05 stays 50,000 and -1 gives -1,000,000.
  if (!limitOn || std::isnan(limitMBps)) return 0;
  return toBytesPerSecond(limitMBps, -largestMBps);
}

std::string_view rawValue(ServerSource source) {
  switch (source) {
    case ServerSource::builtIn:
      return "built in";
    case ServerSource::environment:
      return "TROV_SERVER";
    case ServerSource::argument:
      return "--server";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a source it does not handle.
  return "built in";
}

std::optional<ServerSource> serverSourceFrom(std::string_view raw) {
  // Comparing against rawValue keeps the texts in one place, but a new source must be added to
  // this list too. The match is exact, including case.
  for (auto s : {ServerSource::builtIn, ServerSource::environment, ServerSource::argument}) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

Json encodeJson(const AppSettings& s) {
  Json j = Json::object();
  json::put(j, "serverURL", s.serverURL);
  json::put(j, "limitOn", s.limitOn);
  json::put(j, "limitMBps", s.limitMBps);
  json::put(j, "officeHours", s.officeHours);
  json::put(j, "deviceName", s.deviceName);
  json::put(j, "clientName", s.clientName);
  json::put(j, "email", s.email);
  json::put(j, "defaultDestination", s.defaultDestination);
  json::put(j, "rememberedVolumes", s.rememberedVolumes);
  json::put(j, "ingestPlaces", s.ingestPlaces);
  json::put(j, "finderOn", s.finderOn);
  json::put(j, "finderChosen", s.finderChosen);
  json::put(j, "finderRoot", s.finderRoot);
  json::put(j, "finderFolders", s.finderFolders);
  json::put(j, "setupDone", s.setupDone);
  json::put(j, "loginAsked", s.loginAsked);
  json::put(j, "loginApprovalSaid", s.loginApprovalSaid);
  json::put(j, "drivesAllowed", s.drivesAllowed);
  json::put(j, "diagnosticsOff", s.diagnosticsOff);
  json::put(j, "autoUpdate", s.autoUpdate);
  return j;
}

AppSettings decodeJson(const Json& j, std::type_identity<AppSettings>) {
  using namespace json;
  // Designated initializers must follow the order in which the struct declares its fields. A key
  // added later belongs under `optional`, because settings stored before it existed lack the key
  // and a `required` one would make them all unreadable.
  return AppSettings{
      .serverURL = required<std::string>(j, "serverURL"),
      .limitOn = required<bool>(j, "limitOn"),
      .limitMBps = required<double>(j, "limitMBps"),
      .officeHours = required<OfficeHours>(j, "officeHours"),
      .deviceName = required<std::string>(j, "deviceName"),
      .clientName = required<std::string>(j, "clientName"),
      .email = required<std::string>(j, "email"),
      .defaultDestination = optional<std::string>(j, "defaultDestination"),
      .rememberedVolumes =
          optional<std::map<std::string, VolumeRules::Answer>>(j, "rememberedVolumes"),
      .ingestPlaces = optional<std::map<std::string, std::string>>(j, "ingestPlaces"),
      .finderOn = required<bool>(j, "finderOn"),
      .finderChosen = optional<bool>(j, "finderChosen"),
      .finderRoot = required<std::string>(j, "finderRoot"),
      .finderFolders = optional<std::vector<std::string>>(j, "finderFolders"),
      .setupDone = optional<bool>(j, "setupDone"),
      .loginAsked = optional<bool>(j, "loginAsked"),
      .loginApprovalSaid = optional<bool>(j, "loginApprovalSaid"),
      .drivesAllowed = optional<bool>(j, "drivesAllowed"),
      .diagnosticsOff = optional<bool>(j, "diagnosticsOff"),
      .autoUpdate = optional<bool>(j, "autoUpdate"),
  };
}

}  // namespace trov
