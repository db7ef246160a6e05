#pragma once

namespace trov::test {

// Whether every thread of this process but the caller is blocked in the
// kernel, with nothing woken that has not yet run.
// Lets a test move virtual time on only once the workers have nothing left
// to do without it. Work the kernel holds back (a real-time timer, another
// process) does not count as running.
bool otherThreadsAreBlocked();

}  // namespace trov::test
