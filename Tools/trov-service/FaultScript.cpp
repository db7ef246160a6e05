/*
 * Holds a list of scripted faults and picks the one, if there is one, that applies to a request.
 * Rules arrive as JSON, are checked whole by `fromJson` and are appended in order; `take` then
 * walks them in that order, matching method and path, and counts as it goes. The counters live in
 * the stored rules, so the list and its counts share one mutex. Carrying out the fault is left to
 * the caller, which gets a copy of the rule.
 */
#include "FaultScript.hpp"

#include <stdexcept>

#include "Platform/Json.hpp"

namespace trov::service {

namespace {

struct Named {
  FaultRule::Action action;
  const char* name;
};

// Read in both directions, by `fromJson` and by `actionName`. An action without an entry here
// could not be given in JSON and would be printed as "?".
constexpr Named kActions[] = {
    {FaultRule::Action::status, "status"},
    {FaultRule::Action::garbage, "garbage"},
    {FaultRule::Action::drop, "drop"},
    {FaultRule::Action::dropAnswer, "drop_answer"},
    {FaultRule::Action::stallRead, "stall_read"},
    {FaultRule::Action::noAnswer, "no_answer"},
    {FaultRule::Action::delay, "delay"},
    {FaultRule::Action::stallAnswer, "stall_answer"},
    {FaultRule::Action::forgetUpload, "forget_upload"},
    {FaultRule::Action::chunkHost, "chunk_host"},
    {FaultRule::Action::redirect, "redirect"},
};

// A key that is absent or null gives the fallback; a value that does not convert becomes
// invalid_argument, so callers have one exception type to handle for a bad rule.
template <class T>
T field(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("fault rule: \"") + key + "\" has the wrong type");
  }
}

}  // namespace

const char* actionName(FaultRule::Action action) {
  for (const auto& named : kActions)
    if (named.action == action) return named.name;
  return "?";
}

FaultRule FaultRule::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("fault rule: not an object");
  FaultRule rule;
  auto action = field<std::string>(j, "action", "status");
  bool known = false;
  for (const auto& named : kActions) {
    if (action == named.name) {
      rule.action = named.action;
      known = true;
    }
  }
  if (!known) throw std::invalid_argument("fault rule: unknown action \"" + action + "\"");
  rule.method = field<std::string>(j, "method", "");
  rule.path = field<std::string>(j, "path", "*");
  rule.skip = field<int>(j, "skip", 0);
  rule.times = field<int>(j, "times", 1);
  rule.status = field<int>(j, "status", 0);
  // Taken as it stands rather than through `field`, because a body may be an object or a string. A
  // null counts as no body.
  if (auto it = j.find("body"); it != j.end() && !it->is_null()) rule.body = *it;
  rule.afterBytes = field<std::int64_t>(j, "after_bytes", 0);
  rule.delayMs = field<int>(j, "delay_ms", 0);
  rule.location = field<std::string>(j, "location", "");
  rule.host = field<std::string>(j, "host", "");
  if (rule.skip < 0 || rule.times < 1 || rule.afterBytes < 0 || rule.delayMs < 0)
    throw std::invalid_argument("fault rule: counts must not be negative and times at least 1");
  if (rule.status != 0 && (rule.status < 100 || rule.status > 599))
    throw std::invalid_argument("fault rule: status out of range");
  if (rule.action == Action::redirect && rule.location.empty())
    throw std::invalid_argument("fault rule: a redirect needs a location");
  return rule;
}

// Fields at their empty or zero default are left out after the first seven. "seen" and "fired" are
// for the reader only: `fromJson` ignores them, so a rule read back starts counting from zero.
nlohmann::json FaultRule::toJson() const {
  nlohmann::json j = {{"method", method},
                      {"path", path},
                      {"skip", skip},
                      {"times", times},
                      {"action", actionName(action)},
                      {"seen", seen},
                      {"fired", fired}};
  if (status) j["status"] = status;
  if (body) j["body"] = *body;
  if (afterBytes) j["after_bytes"] = afterBytes;
  if (delayMs) j["delay_ms"] = delayMs;
  if (!location.empty()) j["location"] = location;
  if (!host.empty()) j["host"] = host;
  return j;
}

bool FaultRule::matches(std::string_view m, std::string_view p) const {
  return (method.empty() || method == m) && globMatch(path, p);
}

void FaultScript::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

// Everything is parsed before the lock is taken and the list changed, so one bad rule in an array
// throws and adds none of them.
void FaultScript::addJson(const nlohmann::json& ruleOrArray) {
  std::vector<FaultRule> parsed;
  if (ruleOrArray.is_array()) {
    for (const auto& j : ruleOrArray) parsed.push_back(FaultRule::fromJson(j));
  } else {
    parsed.push_back(FaultRule::fromJson(ruleOrArray));
  }
  std::lock_guard lock(mutex_);
  for (auto& rule : parsed) rules_.push_back(std::move(rule));
}

void FaultScript::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::vector<FaultRule> FaultScript::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

std::optional<FaultRule> FaultScript::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    // A spent rule is passed over before its counters move, which leaves later rules their chance
    // at the request.
    if (rule.fired >= rule.times || !rule.matches(method, path)) continue;
    // With skip 1 and times 2, the first match makes seen 1 and goes on to the next rule, the
    // second and third fire, and the fourth finds fired at 2 and the rule spent.
    if (++rule.seen <= rule.skip) continue;
    ++rule.fired;
    return rule;
  }
  return std::nullopt;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point, enough for "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace trov::service
