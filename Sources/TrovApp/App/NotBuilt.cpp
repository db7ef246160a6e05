#include "TrovApp/App/NotBuilt.hpp"

#include <iostream>
#include <mutex>
#include <set>
#include <string>

namespace trov {

void reportNotBuilt(std::string_view operation) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> said;
  std::lock_guard lock(mutex);
  if (!said.emplace(operation).second) return;
  std::cerr << "Trov: " << operation << " is not built yet" << std::endl;
}

}  // namespace trov
