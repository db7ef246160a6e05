#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/CodeSignature.hpp"
#include "TrovCore/Update/TrovVersion.hpp"
#include "TrovCore/Update/UpdateFeed.hpp"

namespace trov {

// What the feed means for this copy.
struct UpdateOutcome {
  struct Newer {
    UpdateFeed feed;
    friend bool operator==(const Newer&, const Newer&) = default;
  };
  struct Refused {
    std::string why;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  std::variant<Newer, Refused, UpToDate> value;
  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

// The self-update's fixed addresses, limits and rules.
namespace Updates {

// The feed this build reads (UpdateSource: by default
// https://trov.example/downloads/latest.json), and the download page
// https://trov.example/mac.
const std::string& feedURL();
const std::string& pageURL();
inline constexpr std::int64_t mostBytes = 209'715'200;
// The maker's code-signing team.
inline constexpr std::string_view team = "TROVMAKER1";
// The keys the program trusts for its own builds: the maker's team key and
// the notary's (UpdateSource).
const CodeSignature::Keyring& keyring();

// A minimum the running system does not meet refuses, whatever the
// installed version; otherwise newer when the installed one is older.
UpdateOutcome consider(const UpdateFeed& feed, const TrovVersion& installed, const TrovVersion& os);

// Whether to swap a staged build in as the application quits: never for a
// quit the system asked for, only over an older installed version, and only
// when the person asked for the restart or automatic updates are allowed.
bool swapAtQuit(bool systemAsked, bool autoAllowed, bool asked,
                const std::optional<TrovVersion>& staged, const TrovVersion& installed);

}  // namespace Updates

}  // namespace trov
