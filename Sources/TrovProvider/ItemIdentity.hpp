#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ProviderError.hpp"

namespace trov {

// Translates between the file manager's item identifiers and the service's
// ids for one mounted root folder. The root and the working set stand for
// the root folder, the trash for no item; every other item is named by the
// decimal text of its id, and the root folder only ever by the root
// container identifier.
struct ItemIdentity {
  std::int64_t rootID = 0;

  explicit ItemIdentity(std::int64_t rootID) : rootID(rootID) {}

  std::optional<std::int64_t> trovID(const FileProviderItemIdentifier& identifier) const;
  FileProviderItemIdentifier identifier(std::int64_t trovID) const;

  bool operator==(const ItemIdentity&) const = default;
};

// The one way a failure reaches the file manager from this side:
// cancellation becomes the Cocoa cancellation with no user info; a
// TrovAPIError a file-provider code with its sentence as the only user
// info; anything else keeps its own domain, code and sentence.
ProviderError providerError(std::exception_ptr error);

}  // namespace trov
