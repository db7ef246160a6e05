/*
 * Sorts an exception by rethrowing it and letting the first matching handler build the result; a
 * null pointer gives the default value, kind other with an empty description.
 */
#include "TrovCore/Service/CaughtError.hpp"

#include "Platform/Cancelled.hpp"

namespace trov {

CaughtError CaughtError::of(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled& e) {
    return {.kind = Kind::cancelled, .description = e.what()};
  } catch (const TrovAPIError& e) {
    return {.kind = Kind::trov, .trov = e, .description = e.errorDescription()};
  } catch (const std::exception& e) {
    return {.description = e.what()};
  } catch (...) {
    return {.description = "Something went wrong."};
  }
}

}  // namespace trov
