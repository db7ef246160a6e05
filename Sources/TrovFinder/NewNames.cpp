/*
 * Tests a name's length, then the shared name rule, then its last byte; the first failure decides
 * the errno.
 */
#include "NewNames.hpp"

#include <cerrno>

#include "Platform/FileProvider/ProviderError.hpp"
#include "ProviderCalls.hpp"
#include "TrovProvider/LocalNames.hpp"

namespace trov {

int newEntryErrno(std::string_view entry) {
  // Counts bytes, not characters: 255 pass, 256 do not.
  if (entry.size() > kEntryMax) return ENAMETOOLONG;
  try {
    checkUsableName(entry);
  } catch (const ProviderError& refused) {
    return providerErrno(refused);
  }
  // Only the last byte counts: "a." is refused here, "a.b" is not.
  if (entry.back() == ' ' || entry.back() == '.') return EINVAL;
  return 0;
}

}  // namespace trov
