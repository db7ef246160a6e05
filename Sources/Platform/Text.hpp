#pragma once

#include <string_view>

namespace trov {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// File names and stored bytes on Linux need not be text; this tells.
bool isValidUtf8(std::string_view bytes);

}  // namespace trov
