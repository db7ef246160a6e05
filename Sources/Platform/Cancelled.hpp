#pragma once

#include <exception>

namespace trov {

// Thrown when work stops because its stop token was triggered. Never a
// service or transport failure: callers rely on telling the two apart.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace trov
