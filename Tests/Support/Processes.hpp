#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trov::test {

// Runs `work(i)` for i = 0 … count-1, each in a forked child process, all at
// once, and waits for them. True when every child ended normally with
// `work` returning true. Children leave with _exit, running no test code.
bool inChildProcesses(int count, const std::function<bool(int)>& work);

// The children of a process, found by the parent each process names.
std::vector<pid_t> childrenOf(pid_t pid);

// The processes whose environment holds `entry` ("NAME=value") exactly.
std::vector<pid_t> processesWith(const std::string& entry);

// Kills `parent` (a child of this process) once it has started a child of
// its own, and tells how that child then ended: its wait status, or nothing
// when it was still running `within` later (it is killed then). Meanwhile
// this process takes in orphans (a child subreaper) so that it can tell.
std::optional<int> killAndWatchItsChild(pid_t parent, std::chrono::seconds within);

// Who a test acts as where root's powers would hide a fault (folder modes
// mean nothing to root): the user nobody when the test runs as root, its own
// user otherwise. Nothing when it runs as root and there is no nobody.
struct Person {
  uid_t uid;
  gid_t gid;
  bool isSelf;
};
std::optional<Person> unprivilegedPerson();

// Hands `path` and everything below it to the person (a no-op for oneself).
void handOver(const Person& person, const std::filesystem::path& path);

// Runs `work` as the person: in a forked child (which leaves with _exit)
// when that is another user, here otherwise. True when `work` returned
// true; a throw counts as false.
bool asPerson(const Person& person, const std::function<bool()>& work);

}  // namespace trov::test
