/*
 * Finds the same user's other processes running this executable by comparing the exe links under
 * the given proc directory. Each numeric entry passes the cheap checks first, then the link
 * comparison, and its status file is read last.
 */
#include "Platform/RunningCopies.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>

namespace trov {

namespace {

namespace fs = std::filesystem;

std::optional<std::int32_t> processID(const std::string& name) {
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a positive number: "412" passes, while "self" and "412x" do not.
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The effective user of a process: the second field of "Uid:" in its status.
std::optional<uid_t> effectiveUser(const fs::path& process) {
  std::ifstream status(process / "status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    unsigned long real = 0, effective = 0;
    // The space in the format also matches the tabs between fields; from "1000 1001" the result is
    // 1001.
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) != 2) return std::nullopt;
    return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::int32_t> otherRunningCopies(const fs::path& proc) {
  std::vector<std::int32_t> found;
  std::error_code error;
  const fs::path mine = fs::read_symlink(proc / "self" / "exe", error);
  if (error) return found;
  const std::int32_t self = static_cast<std::int32_t>(getpid());
  for (const auto& entry : fs::directory_iterator(proc, error)) {
    const auto pid = processID(entry.path().filename().string());
    if (!pid || *pid == self) continue;
    std::error_code unreadable;  // another user's process, or one that just ended
    // A failed read sets unreadable before the right-hand side tests it.
    if (fs::read_symlink(entry.path() / "exe", unreadable) != mine || unreadable) continue;
    // An empty optional differs from every user id, so a process whose status gives no user is
    // skipped.
    if (effectiveUser(entry.path()) != geteuid()) continue;
    found.push_back(*pid);
  }
  // Directory order is unspecified; sorting gives ascending ids.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace trov
