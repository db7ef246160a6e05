#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace trov::service {

// One way of misbehaving, for a bounded number of matching requests.
//
// JSON form (every key optional; "action" is "status" unless given):
//   {"method": "PUT", "path": "/api/upload/*/1", "skip": 0, "times": 1,
//    "action": "status", "status": 503, "body": {...} or "text",
//    "after_bytes": 0, "delay_ms": 0, "location": "...", "host": "..."}
//
// "path" is matched against the request's path without its query; "*"
// stands for any run of characters. The first "skip" matching requests go
// through untouched, the next "times" misbehave, then the rule is spent.
//
// A client (libcurl, and the platform's URL loading alike) sends a request
// once more on a fresh connection when a kept-alive connection ends before
// any answer; a "drop", "stall_read" or "no_answer" meant to reach the
// caller as a failure therefore wants "times" of 2 or more.
struct FaultRule {
  enum class Action {
    status,        // answer "status" with "body" (a default error body by status)
    garbage,       // answer "status" (200 by default) with a body that is not JSON
    drop,          // read "after_bytes" of the request's body, then cut the connection
    dropAnswer,    // answer in full length but cut the connection after "after_bytes" of it
    stallRead,     // read "after_bytes" of the body, then stop reading
    noAnswer,      // read the whole body and never answer
    delay,         // wait "delay_ms" (0: until the faults are cleared), then carry the
                   // request out and answer as usual
    stallAnswer,   // answer in full length, but hold after "after_bytes" of it for
                   // "delay_ms" (0: until the faults are cleared), then go on
    forgetUpload,  // forget the upload the request names, then answer as usual
    chunkHost,     // (upload begin) hand out chunk addresses on "host" ("localhost:PORT")
    redirect,      // answer "status" (302 by default) with Location "location"
  };

  std::string method;  // empty: any
  std::string path = "*";
  int skip = 0;
  int times = 1;
  Action action = Action::status;
  int status = 0;  // 0: the action's default
  std::optional<nlohmann::json> body;
  std::int64_t afterBytes = 0;
  // delay: the wait (0: until the faults are cleared). stallRead and noAnswer: how long to hold
  // before cutting the connection (0: until the service stops). stallAnswer: the hold.
  int delayMs = 0;
  std::string location;
  std::string host;

  // Counters, kept by the script.
  int seen = 0;
  int fired = 0;

  static FaultRule fromJson(const nlohmann::json& j);  // throws std::invalid_argument
  nlohmann::json toJson() const;
  bool matches(std::string_view method, std::string_view path) const;
};

const char* actionName(FaultRule::Action action);

// The rules in force. Safe to use from the server's threads.
class FaultScript {
 public:
  void add(FaultRule rule);
  void addJson(const nlohmann::json& ruleOrArray);  // throws std::invalid_argument
  void clear();
  std::vector<FaultRule> rules() const;

  // The rule that fires for this request, if any; counts it.
  std::optional<FaultRule> take(std::string_view method, std::string_view path);

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
};

// "*" matches any run of characters, everything else itself.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace trov::service
