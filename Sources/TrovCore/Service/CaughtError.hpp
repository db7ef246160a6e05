#pragma once

#include <exception>
#include <optional>
#include <string>

#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

// A caught error in the cases that callers of the service client sort on: a
// cancellation (the platform's Cancelled), a failure of the service
// (TrovAPIError), or anything else, with its sentence for the person.
struct CaughtError {
  enum class Kind { cancelled, trov, other };

  Kind kind = Kind::other;
  std::optional<TrovAPIError> trov{};  // with Kind::trov
  std::string description{};           // the error's own sentence

  static CaughtError of(const std::exception_ptr& error);

  bool cancelled() const { return kind == Kind::cancelled; }
  // A service failure that may pass when the same request is sent again.
  bool retryable() const { return trov && trov->isRetryable(); }
  bool is(TrovAPIError::Kind which) const { return trov && trov->kind() == which; }
};

}  // namespace trov
