// Requests about the account and about what the person does with files
// already in the trov: who am I, tags, folders, share links and jobs.

#include "Platform/Json.hpp"
#include "Platform/UrlReference.hpp"
#include "TrovCore/Service/AnswerReading.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov {

// Each method here is one exchange: send carries the request with the device token asked for, the
// status is checked, and only then is the body read. A status outside a method's accepted list
// leaves as serverErrorFor, so what a body says counts only after success. The methods differ in
// what a successful but unreadable body means: lists of tags and jobs throw badResponse, while
// tagFiles, fileAgainstJob and createFolder have already changed something and return a fallback
// value instead.
WhoAmI HTTPTrovAPI::whoami(std::stop_token stop) {
  const auto a = send("GET", "/api/whoami", std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  return answer::decode<WhoAmI>(a.body, "whoami");
}

std::vector<std::string> HTTPTrovAPI::tags(std::stop_token stop) {
  const auto a = send("GET", "/api/tags", std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  auto names = answer::tryRead(a.body, [](const Json& j) {
    std::vector<std::string> out;
    for (const Json& tag : json::required<std::vector<Json>>(j, "tags"))
      out.push_back(json::required<std::string>(tag, "name"));
    return out;
  });
  // An unreadable answer throws rather than giving an empty list, so a caller can tell "no tags"
  // from "no usable answer".
  if (!names) throw TrovAPIError::badResponse("tags list");
  return std::move(*names);
}

std::int64_t HTTPTrovAPI::tagFiles(const std::vector<std::string>& paths,
                                   const std::vector<std::string>& tags, std::stop_token stop) {
  // `create` goes out as true on every call; callers cannot turn it off.
  const auto a = send("POST", "/api/files/tag",
                      Json{{"paths", paths}, {"tags", tags}, {"create", true}}, true, stop);
  if (!answer::statusIn(a.status, {200, 201})) throw serverErrorFor(a.status, a.body);
  // No count given: nothing is known to be tagged.
  return answer::optionalKey<std::int64_t>(a.body, "applied").value_or(0);
}

TrovShare HTTPTrovAPI::createShare(const ShareRequest& request, std::stop_token stop) {
  const auto a = send("POST", "/api/shares", shareBody(request), true, stop);
  if (!answer::statusIn(a.status, {200, 201})) throw serverErrorFor(a.status, a.body);
  return answer::decode<TrovShare>(a.body, "share");
}

bool HTTPTrovAPI::sharesSupported(std::stop_token stop) {
  // A share of nothing: only whether the route exists matters.
  const auto a = send("POST", "/api/shares", Json{{"paths", Json::array()}}, true, stop);
  // A 401 is about the sign-in and tells nothing of the route, so it must not be taken for a yes.
  // Every other status except 404 and 405 does count as one: a 400 refusing the empty list gives
  // true.
  if (a.status == 401) throw serverErrorFor(a.status, a.body);
  return a.status != 404 && a.status != 405;
}

std::vector<TrovJob> HTTPTrovAPI::findJobs(const std::string& query, std::stop_token stop) {
  const auto a = send("GET", "/api/jobs?" + queryString({{"q", query}}), std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  // A missing "jobs" key reads as no jobs, unlike "tags" above, whose key is required.
  auto jobs = answer::tryRead(a.body, [](const Json& j) {
    return json::optional<std::vector<TrovJob>>(j, "jobs").value_or(std::vector<TrovJob>{});
  });
  if (!jobs) throw TrovAPIError::badResponse("jobs");
  return std::move(*jobs);
}

// The service's "n" wins over the number sent: for three paths, an answer with "n" of 2 gives 2,
// and one without it gives 3.
std::int64_t HTTPTrovAPI::fileAgainstJob(const std::vector<std::string>& paths, std::int64_t jobID,
                                         std::stop_token stop) {
  const auto a =
      send("POST", "/api/jobs/apply", Json{{"paths", paths}, {"job_id", jobID}}, true, stop);
  if (!answer::statusIn(a.status, {200, 201})) throw serverErrorFor(a.status, a.body);
  // No count given: every path sent counts as filed.
  return answer::optionalKey<std::int64_t>(a.body, "n")
      .value_or(static_cast<std::int64_t>(paths.size()));
}

std::string HTTPTrovAPI::createFolder(const std::string& path, std::stop_token stop) {
  const auto a = send("POST", "/api/folders", Json{{"path", path}}, true, stop);
  if (!answer::statusIn(a.status, {200, 201})) throw serverErrorFor(a.status, a.body);
  // A success without a readable answer still made the folder.
  return answer::optionalKey<std::string>(a.body, "path").value_or(path);
}

}  // namespace trov
