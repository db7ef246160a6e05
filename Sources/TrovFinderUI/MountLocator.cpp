/*
 * Maps between an item's path inside a domain's folder and the id its mount keeps in an extended
 * attribute, with the folder taken from the registry.
 */
#include "MountLocator.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <system_error>

#include "TrovProvider/DomainRegistry.hpp"

namespace trov {

std::shared_ptr<MountLocator> MountLocator::forDomain(const std::string& domain) {
  const auto found = DomainRegistry::standard().find(domain);
  if (!found) return nullptr;
  return std::make_shared<MountLocator>(found->visibleFolder);
}

std::filesystem::path MountLocator::userVisibleURL(const std::string& identifier) {
  const auto path = std::filesystem::path(identifier).lexically_normal();
  // Compared by whole components without reading the disk: for the folder /t/A, /t/A/../B becomes
  // "../B" and is refused, while /t/A itself becomes "." and passes.
  const auto inside = path.lexically_relative(visibleFolder_.lexically_normal());
  if (!path.is_absolute() || inside.empty() || *inside.begin() == "..")
    throw ProviderError::fileProvider(ProviderError::Code::noSuchItem,
                                      identifier + " is not in " + visibleFolder_.string() + ".");
  return path;
}

std::optional<std::string> MountLocator::identifierOfFile(const std::filesystem::path& file) {
  char value[256];
  // Reads the attribute of a link itself, not of its target; a value over 256 bytes fails with
  // ERANGE and is thrown.
  const ssize_t size = lgetxattr(file.c_str(), idAttribute, value, sizeof value);
  if (size >= 0) return std::string(value, static_cast<std::size_t>(size));
  if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
  throw std::system_error(errno, std::generic_category(), file.string());
}

}  // namespace trov
