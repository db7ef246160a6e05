/*
 * Keeps the program's identifier and text values in process-wide variables behind one mutex, and
 * hands out copies, so a thread may read while another sets.
 */
#include "Platform/MainBundle.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace trov {

namespace {
std::mutex mutex;
std::optional<std::string> current;
std::map<std::string, std::string, std::less<>> info;
}  // namespace

std::optional<std::string> MainBundle::identifier() {
  std::lock_guard lock(mutex);
  return current;
}

void MainBundle::setIdentifier(std::optional<std::string> identifier) {
  std::lock_guard lock(mutex);
  current = std::move(identifier);
}

std::optional<std::string> MainBundle::infoString(std::string_view key) {
  std::lock_guard lock(mutex);
  // The map's std::less<> lets the view be looked up without making a string.
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

void MainBundle::setInfoString(std::string_view key, std::optional<std::string> value) {
  std::lock_guard lock(mutex);
  if (value) {
    info.insert_or_assign(std::string(key), std::move(*value));
  } else {
    // No value means removal, so infoString then answers none.
    info.erase(std::string(key));
  }
}

}  // namespace trov
