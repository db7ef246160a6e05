/*
 * Writes one-line problem reports to a sink shared by the whole process, and stops exceptions from
 * leaving a thread's body. The sink and the keys already reported sit in one ProblemLog under its
 * mutex, which is released before the sink is written to.
 */
#include "Platform/Problems.hpp"

#include <exception>
#include <mutex>
#include <set>

namespace trov {
namespace {

struct ProblemLog {
  std::mutex mutex;  // guards sink and reported
  std::shared_ptr<LogSink> sink;
  std::set<std::string> reported;
};

ProblemLog& problemLog() {
  static ProblemLog* log = new ProblemLog;  // outlives every thread that reports
  return *log;
}

std::shared_ptr<LogSink> sinkNow() {
  auto& log = problemLog();
  std::lock_guard lock(log.mutex);
  // Made on first use, and again after divertProblems(nullptr) has emptied it.
  if (!log.sink) log.sink = std::make_shared<StandardErrorLog>();
  return log.sink;
}

}  // namespace

void reportProblem(std::string_view category, const std::string& line) {
  sinkNow()->write(LogRecord{LogLevel::error, "example.trov", std::string(category), line});
}

void reportProblemOnce(std::string_view category, const std::string& key, const std::string& line) {
  {
    auto& log = problemLog();
    std::lock_guard lock(log.mutex);
    // The lock must end with this block: reportProblem takes the same non-recursive mutex.
    if (!log.reported.insert(key).second) return;
  }
  reportProblem(category, line);
}

std::shared_ptr<LogSink> divertProblems(std::shared_ptr<LogSink> sink) {
  auto& log = problemLog();
  std::lock_guard lock(log.mutex);
  // Forgotten keys let the new sink receive each problem once more.
  log.reported.clear();
  std::swap(log.sink, sink);
  return sink;
}

void guardThread(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    // Building or writing the line can itself throw, and an exception leaving a noexcept function
    // would terminate the process.
    try {
      reportProblem("thread", std::string(what) + " ended with an error: " + e.what());
    } catch (...) {  // nothing is left to tell it with
    }
  } catch (...) {
    try {
      reportProblem("thread", std::string(what) + " ended with an error of an unknown kind");
    } catch (...) {  // nothing is left to tell it with
    }
  }
}

}  // namespace trov
