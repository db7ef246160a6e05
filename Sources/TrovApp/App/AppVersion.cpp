#include "TrovApp/App/AppVersion.hpp"

#include "Platform/MainBundle.hpp"

namespace trov::AppVersion {

std::string versionText(const std::optional<std::string>& shortVersion) {
  return shortVersion.value_or("dev");
}

std::string copyrightText(const std::optional<std::string>& copyright) {
  return copyright.value_or("");
}

const std::string& string() {
  // The static is filled by the first call, and a later change to the bundle's facts is not seen.
  // Without a version, display() gives "Trov dev".
  static const std::string text = versionText(MainBundle::infoString("CFBundleShortVersionString"));
  return text;
}

const std::string& copyright() {
  static const std::string text = copyrightText(MainBundle::infoString("NSHumanReadableCopyright"));
  return text;
}

std::string display() {
  return "Trov " + string();
}

}  // namespace trov::AppVersion
