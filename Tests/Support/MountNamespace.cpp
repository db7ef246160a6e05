/*
 * Detaches the calling thread's mounts in two system calls, stopping at the first that fails.
 */
#include "Support/MountNamespace.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace trov::test {

std::optional<std::string> enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0)
    return "cannot make a mount namespace: " + std::string(std::strerror(errno));
  // The new namespace starts with copies of the old mounts, and shared ones would still pass
  // changes back to the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private: " + std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace trov::test
