#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/Files.hpp"

namespace trov {

// Moves the files the system hands back when the trov leaves the file
// manager (changed there but not sent yet) into a dated folder in Downloads,
// so that nothing is lost. Never replaces anything already in Downloads.
namespace Rescue {

// "Trov – not sent yet" (with an en dash).
inline constexpr std::string_view folderPrefix = "Trov \u2013 not sent yet";

struct Kept {
  std::filesystem::path folder;  // the folder in Downloads that now holds the items
  std::int64_t files = 0;        // regular files in it, at any depth
  std::int64_t bytes = 0;        // their logical size

  // "3 files that had not been sent yet are in Trov – not sent yet 3 Mar 2025 in your Downloads."
  std::string sentence() const;

  bool operator==(const Kept&) const = default;
};

struct Count {
  std::int64_t files = 0;
  std::int64_t bytes = 0;

  bool operator==(const Count&) const = default;
};

// The user's Downloads folder.
std::filesystem::path downloads(const Folders& folders);

// "Trov – not sent yet 3 Mar 2025", the day in the machine's time zone
// unless one is named.
std::string folderName(Date on, const std::optional<std::string>& timeZone = std::nullopt);

// Moves every child of `from` into a new folder named for `on` in `in`
// (" 2" … " 99" added when the name is taken; past that the " 99" folder is
// shared), then removes `from` when it is empty. A child whose name is
// already there goes in beside it under a free name ("a 2.txt"). Returns
// nothing when `from` holds nothing (it is removed) or does not exist.
// Throws FileError, leaving the child being handled and the rest in `from`,
// when `from` cannot be listed, the folder cannot be made, or a child can be
// neither moved nor copied.
std::optional<Kept> keep(const std::filesystem::path& from, const std::filesystem::path& in,
                         Date on);

// Regular files below a folder, at any depth, and their logical size.
Count count(const std::filesystem::path& folder);

}  // namespace Rescue

}  // namespace trov
