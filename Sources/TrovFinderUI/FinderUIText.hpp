#pragma once

#include <exception>
#include <string>

namespace trov {

// The one sentence both windows show for a failure.
std::string describe(std::exception_ptr error);

// Where a person signs in on this system: Settings, which Trov's panel
// opens ("Sign in " + signInWhere + ".").
inline constexpr const char* signInWhere = "from Settings in Trov's panel";

// The text with its first character in lower case ("Anyone …" → "anyone …").
std::string lowerFirst(std::string text);

}  // namespace trov
