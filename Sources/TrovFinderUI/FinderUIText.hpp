#pragma once

#include <exception>
#include <string>

namespace trov {

// The one sentence both windows show for a failure.
std::string describe(std::exception_ptr error);

// The text with its first character in lower case ("Anyone …" → "anyone …").
std::string lowerFirst(std::string text);

}  // namespace trov
