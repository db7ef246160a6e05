#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Logger.hpp"

namespace trov {

// Problems a program meets off its main road (a stored file it cannot
// read, work that ended with an error), one line each on standard error,
// subsystem "example.trov", the given category.
void reportProblem(std::string_view category, const std::string& line);
// The same, the first time `key` is reported in this process only, so a
// file read again and again is named once.
void reportProblemOnce(std::string_view category, const std::string& key, const std::string& line);
// Where the lines go instead (a test's MemoryLog); none: standard error
// again. Hands back the sink it replaced.
std::shared_ptr<LogSink> divertProblems(std::shared_ptr<LogSink> sink);

// The top frame of a thread's body, or of one piece of work a long-lived
// thread runs: runs `body`, and when something escapes it, reports it
// (naming `what`) and returns. The work ends there; the thread and the
// program go on.
void guardThread(std::string_view what, const std::function<void()>& body) noexcept;

}  // namespace trov
