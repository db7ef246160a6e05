#pragma once

#include <optional>
#include <string>

namespace trov {

// The running bundle's version and copyright texts, each read once per
// process on first use (after main() has installed the bundle's facts).
namespace AppVersion {

// The short version; "dev" when the bundle has none.
const std::string& string();
// The copyright; empty when the bundle has none.
const std::string& copyright();
// "Trov " followed by string().
std::string display();

// The rules behind the two texts, for any bundle's values.
std::string versionText(const std::optional<std::string>& shortVersion);
std::string copyrightText(const std::optional<std::string>& copyright);

}  // namespace AppVersion

}  // namespace trov
