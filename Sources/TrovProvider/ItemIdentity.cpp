/*
 * Converts item identifiers to service ids and back around one root id, and turns a caught
 * exception into the ProviderError handed to the file manager.
 */
#include "TrovProvider/ItemIdentity.hpp"

#include <string>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovCore/Service/TrovItem.hpp"

namespace trov {

std::optional<std::int64_t> ItemIdentity::trovID(
    const FileProviderItemIdentifier& identifier) const {
  if (identifier == FileProviderItemIdentifier::rootContainer()) return rootID;
  // Shares the root's id, so the way back is not symmetric: the working set returns as the root
  // container.
  if (identifier == FileProviderItemIdentifier::workingSet()) return rootID;
  if (identifier == FileProviderItemIdentifier::trashContainer()) return std::nullopt;
  return parseDecimalID(identifier.rawValue());
}

FileProviderItemIdentifier ItemIdentity::identifier(std::int64_t trovID) const {
  // Tested before the decimal form: with rootID 7, id 7 gives the root container and id 8 gives
  // "8".
  if (trovID == rootID) return FileProviderItemIdentifier::rootContainer();
  return FileProviderItemIdentifier(std::to_string(trovID));
}

namespace {

ProviderError::Code codeFor(const TrovAPIError& error) {
  using K = TrovAPIError::Kind;
  using C = ProviderError::Code;
  switch (error.kind()) {
    case K::unauthorized:
    case K::notConnected:
      return C::notAuthenticated;
    case K::nameTaken:
      return C::cannotSynchronize;
    case K::server:
      // Here the status decides: 410 becomes noSuchItem like 404, while 500 takes the default and
      // becomes serverUnreachable.
      switch (error.status()) {
        case 403:
          return C::notAuthenticated;
        case 404:
        case 410:
          return C::noSuchItem;
        case 413:
          return C::insufficientQuota;
        default:
          return C::serverUnreachable;
      }
    case K::wrongChunkRoute:
    case K::transport:
    case K::badResponse:
    case K::uploadGone:
      break;
  }
  return C::serverUnreachable;
}

}  // namespace

ProviderError providerError(std::exception_ptr error) {
  try {
    // Rethrowing lets the handlers below sort the error by type. A null pointer must not be
    // rethrown, so it goes straight to bridge().
    if (error) std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return ProviderError::cancelled();
  } catch (const TrovAPIError& e) {
    const std::string& sentence = e.errorDescription();
    return ProviderError::fileProvider(codeFor(e),
                                       sentence.empty() ? "Trov could not do that." : sentence);
  } catch (...) {
  }
  return ProviderError::bridge(error);
}

}  // namespace trov
