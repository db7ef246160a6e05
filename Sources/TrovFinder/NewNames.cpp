#include "NewNames.hpp"

#include <cerrno>

#include "Platform/FileProvider/ProviderError.hpp"
#include "ProviderCalls.hpp"
#include "TrovProvider/EntryNames.hpp"
#include "TrovProvider/LocalNames.hpp"

namespace trov {

namespace {
constexpr std::size_t kEntryMax = 255;  // the namemax statfs reports
}  // namespace

int newEntryErrno(std::string_view entry) {
  if (entry.size() > kEntryMax) return ENAMETOOLONG;
  const std::string name = trovName(entry);
  try {
    checkUsableName(name);
  } catch (const ProviderError& refused) {
    return providerErrno(refused);
  }
  if (name.back() == ' ' || name.back() == '.') return EINVAL;
  return 0;
}

}  // namespace trov
