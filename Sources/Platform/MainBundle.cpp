#include "Platform/MainBundle.hpp"

#include <mutex>
#include <utility>

namespace trov {

namespace {
std::mutex mutex;
std::optional<std::string> current;
}  // namespace

std::optional<std::string> MainBundle::identifier() {
  std::lock_guard lock(mutex);
  return current;
}

void MainBundle::setIdentifier(std::optional<std::string> identifier) {
  std::lock_guard lock(mutex);
  current = std::move(identifier);
}

}  // namespace trov
