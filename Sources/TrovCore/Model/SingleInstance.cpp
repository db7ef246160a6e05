#include "TrovCore/Model/SingleInstance.hpp"

#include <mutex>

#include "TrovCore/Model/AppIdentity.hpp"

namespace fs = std::filesystem;

namespace trov::SingleInstance {

namespace {

// Every lock this process holds, kept open until the process ends.
struct Held {
  std::mutex mutex;
  std::vector<FileLock> locks;
};

Held& held() {
  static Held* instance = new Held;  // never destroyed: the locks last as long as the process
  return *instance;
}

}  // namespace

fs::path lockPath(const Folders& folders) {
  return folders.applicationSupport(AppIdentity::folderName()) / "running.lock";
}

bool takeLock(const fs::path& path) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::optional<FileLock> lock;
  try {
    lock = FileLock::tryAcquire(path, 0600);
  } catch (const FileError&) {
    return true;  // a lock file that cannot be made never blocks start-up
  }
  if (!lock) return false;
  Held& h = held();
  std::lock_guard guard(h.mutex);
  h.locks.push_back(std::move(*lock));
  return true;
}

Verdict verdict(std::uint32_t euid, const std::vector<std::int32_t>& others, std::int32_t mine,
                bool lockTaken) {
  if (euid == 0)
    return Verdict::standAside("Trov does not run as root; leaving this computer's own copy alone");
  for (const std::int32_t other : others) {
    if (other != mine)
      return Verdict::standAside("Trov is already running (process " + std::to_string(other) + ")");
  }
  if (lockTaken) return Verdict::carryOn();
  return Verdict::standAside("another copy of Trov holds the lock");
}

}  // namespace trov::SingleInstance
