#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace trov::Names {

// The numbered-name rule for clashes: a.txt, a (2).txt, a (3).txt…

// Names tried for one upload, move or rename: the wanted one and four more.
inline constexpr int tries = 5;

struct Split {
  std::string base;
  std::string extension;  // without its dot; empty when there is none
  bool operator==(const Split&) const = default;
};

// The extension is what follows the last "." when that dot is not the
// first character and what follows it is 1 to 10 characters (as the person
// sees them) with no space; otherwise the whole name is the base.
Split split(std::string_view name);

// The next name to try: a trailing " (n)" with n from 2 to 99 counts up,
// anything else gets " (2)"; the extension stays.
std::string next(std::string_view name);

// Whether `name` is one of the numbered names tried for `wanted` (not
// `wanted` itself).
bool triedFor(std::string_view name, std::string_view wanted);

}  // namespace trov::Names
