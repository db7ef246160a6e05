#include "TrovCore/Model/FinderName.hpp"

#include "Platform/Text.hpp"

namespace trov::FinderName {

namespace {

constexpr char32_t firstPrivate = 0xF020, lastPrivate = 0xF029;
// What U+F020 … U+F029 stand for, in order.
constexpr char standsFor[] = {'"', '*', ':', '<', '>', '?', '\\', '|', ' ', '.'};

bool isPrivate(char32_t c) {
  return c >= firstPrivate && c <= lastPrivate;
}

}  // namespace

bool isSpelledPrivately(std::string_view name) {
  for (const char32_t c : scalars(name)) {
    if (isPrivate(c)) return true;
  }
  return false;
}

std::string onDisk(std::string_view name) {
  if (!isSpelledPrivately(name)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (const std::string_view character : characters(name)) {
    const auto inside = scalars(character);
    // Only a character that is exactly one private scalar: with a combining
    // mark on it, it is another character and stays as it is.
    if (inside.size() == 1 && isPrivate(inside[0])) {
      out += standsFor[inside[0] - firstPrivate];
    } else {
      out += character;
    }
  }
  return out;
}

}  // namespace trov::FinderName
