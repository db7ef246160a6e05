/*
 * Splits a name at its last dot and builds numbered names for clashes. next takes the name apart
 * with split, raises or adds the number on the base and puts the extension back; triedFor replays
 * next to recognise its results.
 */
#include "TrovProvider/Names.hpp"

#include <vector>

#include "Platform/Text.hpp"
#include "TrovCore/Service/TrovItem.hpp"

namespace trov::Names {

Split split(std::string_view name) {
  const std::vector<std::string_view> chars = characters(name);
  std::size_t dot = chars.size();
  for (std::size_t i = chars.size(); i-- > 0;) {
    if (chars[i] == ".") {
      dot = i;
      break;
    }
  }
  const std::size_t after = chars.size() - dot - 1;
  // Without a dot, the subtraction above wraps around, so dot == chars.size() has to be tested
  // first. ".profile" and "a." stay whole.
  if (dot == chars.size() || dot == 0 || after == 0 || after > 10) return {std::string(name), {}};
  for (std::size_t i = dot + 1; i < chars.size(); ++i)
    if (chars[i] == " ") return {std::string(name), {}};
  const auto offset = static_cast<std::size_t>(chars[dot].data() - name.data());
  return {std::string(name.substr(0, offset)), std::string(name.substr(offset + 1))};
}

std::string next(std::string_view name) {
  const Split parts = split(name);
  const std::string& base = parts.base;
  std::string nextBase = base + " (2)";
  const auto open = base.rfind(" (");
  if (open != std::string::npos && !base.empty() && base.back() == ')' &&
      open + 2 < base.size() - 1) {
    const auto n = parseDecimalID(std::string_view(base).substr(open + 2, base.size() - open - 3));
    // "a (2).txt" gives "a (3).txt" and "a (99)" gives "a (100)", but "a (100)" is out of range
    // and becomes "a (100) (2)".
    if (n && *n >= 2 && *n <= 99)
      nextBase = base.substr(0, open) + " (" + std::to_string(*n + 1) + ")";
  }
  return parts.extension.empty() ? nextBase : nextBase + "." + parts.extension;
}

bool triedFor(std::string_view name, std::string_view wanted) {
  std::string tried(wanted);
  for (int i = 1; i < tries; ++i) {
    tried = next(tried);
    if (tried == name) return true;
  }
  return false;
}

}  // namespace trov::Names
