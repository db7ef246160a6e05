#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FinderUIController.hpp"

namespace trov {

// Finds items of a mounted domain by their paths: an item is where the
// file manager shows it, inside the domain's folder, and the mount names it
// in its "user.trov.id" extended attribute.
class MountLocator final : public FinderUIController::Locator {
 public:
  static constexpr const char* idAttribute = "user.trov.id";

  explicit MountLocator(std::filesystem::path visibleFolder)
      : visibleFolder_(std::move(visibleFolder)) {}
  // The locator of a registered domain; null when the registry has no such domain.
  static std::shared_ptr<MountLocator> forDomain(const std::string& domain);

  std::filesystem::path userVisibleURL(const std::string& identifier) override;
  std::optional<std::string> identifierOfFile(const std::filesystem::path& file) override;

 private:
  std::filesystem::path visibleFolder_;
};

}  // namespace trov
