/*
 * Checks and compares names as text and builds a download's path, without touching the disk.
 */
#include "TrovProvider/LocalNames.hpp"

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"

namespace trov {
namespace {

// The longest file name the file systems here take, in bytes.
constexpr std::size_t kNameMax = 255;

}  // namespace

// Trailing slashes go first, then everything up to the last slash left: "a.b/c.tar.gz/" gives
// "gz". A name ending in "." gives the same empty result as one without a dot, and ".profile"
// gives "profile".
std::string pathExtension(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

bool isUsableName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set searched for; a plain literal would end before
  // it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         isValidUtf8(name);
}

void checkUsableName(std::string_view name) {
  if (isUsableName(name)) return;
  throw ProviderError(std::string(ProviderError::cocoaDomain),
                      ProviderError::fileWriteInvalidFileName,
                      "That name cannot be used in the trov: a name cannot be empty, \".\" or "
                      "\"..\", or hold a \"/\". Nothing was sent.");
}

bool isSameName(std::string_view a, std::string_view b) {
  // Equal bytes settle it without building two canonical forms.
  return a == b || canonicalForm(a) == canonicalForm(b);
}

std::filesystem::path downloadDestination(const std::filesystem::path& folder,
                                          std::string_view itemName, std::string_view stem) {
  std::string file(stem);
  const std::string extension = pathExtension(itemName);
  // An extension that does not fit is dropped whole, not cut: a 250-byte stem takes "jpeg" (250 +
  // 1 + 4 = 255) but no longer one.
  if (!extension.empty() && extension.find('\0') == std::string::npos &&
      file.size() + 1 + extension.size() <= kNameMax)
    file += "." + extension;
  return folder / file;
}

}  // namespace trov
