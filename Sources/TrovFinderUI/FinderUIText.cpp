/*
 * Turns a caught failure into one sentence for the windows, and lowers a text's first letter.
 */
#include "FinderUIText.hpp"

#include <cctype>

#include "Platform/HttpSession.hpp"
#include "Platform/Text.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {

// The handlers run from specific to general, since an earlier std::exception handler would take
// the types derived from it. A null pointer is tested first because rethrowing one is undefined.
std::string describe(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
    return "Trov could not do that.";
  } catch (const TrovAPIError& e) {
    const int status = e.status();
    if (e.kind() == TrovAPIError::Kind::server) {
      if (status == 401 || status == 403) {
        if (e.message()) return *e.message();
        return "The trov did not accept this computer. Sign in again.";
      }
      // A message of only whitespace counts as none, so status 500 with a blank message reads "The
      // trov answered 500."
      const std::string message = trimmedWhitespaceAndNewlines(e.message().value_or(""));
      if (!message.empty()) return message;
      return "The trov answered " + std::to_string(status) + ".";
    }
    if (e.kind() == TrovAPIError::Kind::badResponse)
      return "The trov answered with something unexpected (" + e.message().value_or("") + ").";
    if (!e.errorDescription().empty()) return e.errorDescription();
    return "Trov could not do that.";
  } catch (const TrovActions::Refusal& e) {
    if (!e.description().empty()) return e.description();
    return "Trov could not do that.";
  } catch (const UrlError& e) {
    return std::string("Could not reach the trov: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Trov could not do that.";
  }
}

std::string lowerFirst(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text can be.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace trov
