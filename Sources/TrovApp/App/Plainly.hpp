#pragma once

#include <exception>
#include <string>

namespace trov {

// The one plain sentence for any error.
std::string plainWords(const std::exception& error);
std::string plainWords(const std::exception_ptr& error);

}  // namespace trov
