#pragma once

#include <functional>

namespace trov::test {

// Runs `work` on a thread of its own whose file access follows the mode
// bits even for root (the thread drops its override capabilities), so a
// test can make a folder unreadable and mean it. Exceptions pass through.
void runWithoutFileOverride(const std::function<void()>& work);

}  // namespace trov::test
