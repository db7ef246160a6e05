/*
 * Picks token refusals out of errors by their runtime type.
 */
#include "TrovCore/Model/RefusedToken.hpp"

#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

std::optional<RefusedToken> RefusedToken::from(const std::exception* error) {
  // A null error stays null through the cast, so it gives nullopt below.
  const auto* apiError = dynamic_cast<const TrovAPIError*>(error);
  if (!apiError || apiError->kind() != TrovAPIError::Kind::unauthorized) return std::nullopt;
  return RefusedToken{apiError->message(), apiError->code()};
}

}  // namespace trov
