#include "TrovCore/Model/ReimportPolicy.hpp"

namespace trov::ReimportPolicy {

bool wanted(std::string_view thisVersion, std::optional<std::string_view> lastVersion,
            std::optional<Date> lastReimport, Date now, bool askedByPerson) {
  if (askedByPerson) return true;
  if (lastReimport) {
    // A last re-import in the future (a clock that went back) holds nothing back.
    const Seconds since = now - *lastReimport;
    if (since >= Seconds(0) && since < notAgainWithin) return false;
  }
  if (thisVersion.empty()) return false;
  return !lastVersion || *lastVersion != thisVersion;
}

}  // namespace trov::ReimportPolicy
