#pragma once

#include <functional>

namespace trov::test {

// Runs `work(i)` for i = 0 … count-1, each in a forked child process, all at
// once, and waits for them. True when every child ended normally with
// `work` returning true. Children leave with _exit, running no test code.
bool inChildProcesses(int count, const std::function<bool(int)>& work);

}  // namespace trov::test
