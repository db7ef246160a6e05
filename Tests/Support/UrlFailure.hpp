#pragma once

#include <functional>

#include "Platform/HttpSession.hpp"

namespace trov::test {

// The URL error code a call fails with, or 0 when it does not fail that way.
inline int urlFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const UrlError& e) {
    return e.code();
  }
  return 0;
}

}  // namespace trov::test
