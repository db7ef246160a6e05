/*
 * Makes errors out of a domain, a code and an optional sentence, and turns exceptions of other
 * types into that same form. The factory functions and the conversion build new errors through one
 * constructor, which works out the what() text once, so later reads only hand out a stored string.
 * The conversion rethrows the captured exception and lets the order of its catch clauses pick the
 * mapping.
 */
#include "Platform/FileProvider/ProviderError.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"

namespace trov {
namespace {

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // The mangled name stands in when demangling fails, so the caller still gets a usable domain.
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

ProviderError::ProviderError(std::string domain, std::int64_t code,
                             std::optional<std::string> localizedDescription)
    : domain_(std::move(domain)), code_(code), description_(std::move(localizedDescription)) {
  // Reads the member, since the parameter has already been moved from. Without a sentence, code
  // -1004 in the file-provider domain gives "The operation couldn't be completed.
  // (NSFileProviderErrorDomain error -1004.)".
  what_ = description_ ? *description_
                       : "The operation couldn't be completed. (" + domain_ + " error " +
                             std::to_string(code_) + ".)";
}

ProviderError ProviderError::fileProvider(Code code,
                                          std::optional<std::string> localizedDescription) {
  return ProviderError(std::string(fileProviderDomain), static_cast<std::int64_t>(code),
                       std::move(localizedDescription));
}

ProviderError ProviderError::cancelled() {
  return ProviderError(std::string(cocoaDomain), userCancelled);
}

ProviderError ProviderError::bridge(std::exception_ptr error) {
  if (!error) return ProviderError("trov.UnknownError", 1, "Something went wrong.");
  try {
    // The clauses are tried from top to bottom, so the std::exception one must stay below
    // ProviderError, FileError and std::system_error, which derive from it and would otherwise
    // lose their own codes.
    std::rethrow_exception(error);
  } catch (const ProviderError& e) {
    return e;
  } catch (const Cancelled&) {
    return cancelled();
  } catch (const BridgedError& e) {
    return ProviderError(e.errorDomain(), e.errorCode(), e.errorDescription());
  } catch (const FileError& e) {
    return ProviderError(std::string(posixDomain), e.code(), std::string(e.what()));
  } catch (const std::system_error& e) {
    return ProviderError(std::string(posixDomain), e.code().value(), std::string(e.what()));
  } catch (const std::exception& e) {
    return ProviderError(typeName(typeid(e)), 1, std::string(e.what()));
  } catch (...) {
    return ProviderError("trov.UnknownError", 1, "Something went wrong.");
  }
}

}  // namespace trov
