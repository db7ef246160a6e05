/*
 * Checks and takes apart slash-separated paths as pure text, without touching the disk. Text from
 * outside enters through parse(), and the other methods rely on the form it guarantees: no empty
 * components and no slash at either end. The empty text stands for the top and is handled
 * separately wherever a search for slashes would misread it.
 */
#include "TrovPath.hpp"

namespace trov::service {

namespace {
// Both limits count bytes, so a name in UTF-8 can reach them with fewer characters.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPath = 4096;
}  // namespace

bool TrovPath::isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<TrovPath> TrovPath::parse(std::string_view text) {
  if (text.size() > kMaxPath) return std::nullopt;
  // The loop below would refuse this as an empty component.
  if (text.empty()) return TrovPath();
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    // Checking each part also catches misplaced slashes: "/a", "a//b" and "a/" each yield an empty
    // part.
    if (!isValidName(part)) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return TrovPath(std::string(text));
}

std::string TrovPath::name() const {
  auto slash = text_.rfind('/');
  return slash == std::string::npos ? text_ : text_.substr(slash + 1);
}

// "a/b/c" gives "a/b", "a" gives the top, and the top gives itself.
TrovPath TrovPath::parent() const {
  auto slash = text_.rfind('/');
  return slash == std::string::npos ? TrovPath() : TrovPath(text_.substr(0, slash));
}

// The name is not checked here, so it must already have passed isValidName(). Below the top no
// slash is added, which gives "docs" and not "/docs".
TrovPath TrovPath::child(std::string_view name) const {
  return TrovPath(text_.empty() ? std::string(name) : text_ + "/" + std::string(name));
}

// The slash test keeps siblings apart: "a/b" contains "a/b/c" but not "a/bc", where the character
// after the prefix is "c".
bool TrovPath::contains(const TrovPath& other) const {
  if (text_.empty()) return true;
  return other.text_ == text_ ||
         (other.text_.size() > text_.size() && other.text_.starts_with(text_) &&
          other.text_[text_.size()] == '/');
}

std::vector<std::string> TrovPath::components() const {
  std::vector<std::string> parts;
  // The top has no components; the loop would return one empty string.
  if (text_.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = text_.find('/', start);
    parts.push_back(
        text_.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace trov::service
