#include "TrovApp/App/Plainly.hpp"

#include "Platform/HttpSession.hpp"
#include "Platform/Text.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

std::string plainWords(const std::exception& error) {
  if (const auto* e = dynamic_cast<const TrovAPIError*>(&error)) {
    switch (e->kind()) {
      case TrovAPIError::Kind::server: {
        if (e->status() == 401 || e->status() == 403)
          return "The trov did not accept this computer. Sign in again.";
        auto said = trimmedWhitespaceAndNewlines(e->message().value_or(""));
        if (!said.empty()) return said;
        return "The trov answered " + std::to_string(e->status()) + ".";
      }
      case TrovAPIError::Kind::badResponse:
        return "The trov answered with something unexpected (" + e->message().value_or("") + ").";
      default:
        return e->errorDescription();
    }
  }
  // A URL-loading failure that no service call wrapped.
  if (dynamic_cast<const UrlError*>(&error))
    return std::string("Could not reach the trov: ") + error.what();
  return error.what();
}

std::string plainWords(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return plainWords(e);
  } catch (...) {
    // an unknown failure takes the general wording below
  }
  return "The operation could not be completed.";
}

}  // namespace trov
