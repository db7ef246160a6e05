// The read-only requests that show the trov's tree: folders, items, one
// child, the bin, pages of children and the change feed.

#include "Platform/Json.hpp"
#include "Platform/UrlReference.hpp"
#include "TrovCore/Service/AnswerReading.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov {

// Every request here is a GET that carries its arguments in the URL and turns a 200 body into a
// model value. Text such as paths, names and cursors is encoded before it joins the URL, while
// numeric ids go in as plain digits. Most failures throw, but child and binned also give meaning
// to 404 and 405 instead of treating them as errors. Pages and changes are fetched one call at a
// time: the caller keeps the cursor or `since` text and passes it back in.
std::vector<TrovFolder> HTTPTrovAPI::folders(const std::string& path, std::stop_token stop) {
  const auto a =
      send("GET", "/api/folders?" + queryString({{"path", path}}), std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  auto list = answer::tryRead(
      a.body, [](const Json& j) { return json::required<std::vector<TrovFolder>>(j, "folders"); });
  if (!list) throw TrovAPIError::badResponse("folders list");
  return std::move(*list);
}

TrovItem HTTPTrovAPI::item(std::int64_t id, std::stop_token stop) {
  const auto a = send("GET", "/api/item/" + std::to_string(id), std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  return answer::decode<TrovItem>(a.body, "item " + std::to_string(id));
}

TrovItem HTTPTrovAPI::item(const std::string& path, std::stop_token stop) {
  const auto a =
      send("GET", "/api/item?" + queryString({{"path", path}}), std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  return answer::decode<TrovItem>(a.body, "item at " + path);
}

ChildAnswer HTTPTrovAPI::child(std::int64_t parent, const std::string& name, std::stop_token stop) {
  const auto a =
      send("GET", "/api/child?parent=" + std::to_string(parent) + "&name=" + percentEncoded(name),
           std::nullopt, true, stop);
  // 404 and 405 go on to ChildAnswer::from along with 200, which needs the status as well as the
  // body to tell the cases apart. Adding a status here means handling it there too.
  if (!answer::statusIn(a.status, {200, 404, 405})) throw serverErrorFor(a.status, a.body);
  return ChildAnswer::from(a.status, a.body);
}

std::optional<BinnedItem> HTTPTrovAPI::binned(const std::string& path, std::stop_token stop) {
  const auto a =
      send("GET", "/api/binned?path=" + percentEncoded(path, "/"), std::nullopt, true, stop);
  // Neither status is an error here: the caller gets the same empty result as for a path that is
  // not in the bin.
  if (a.status == 404 || a.status == 405) return std::nullopt;
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  // Two optionals are nested: the outer one is empty when the body could not be read, the inner
  // one when it was read and says not binned. Both end as nullopt at the return.
  const auto found = answer::tryRead(a.body, [&](const Json& j) -> std::optional<BinnedItem> {
    if (!json::required<bool>(j, "binned")) return std::nullopt;
    // Only "binned" is required. An answer holding just a true "binned" gives an item with no id,
    // not a folder, size 0, empty hash and deleter, and the asked path as its original path.
    return BinnedItem{json::optional<std::int64_t>(j, "id"),
                      json::optional<bool>(j, "is_dir").value_or(false),
                      json::optional<std::int64_t>(j, "size").value_or(0),
                      json::optional<std::string>(j, "sha256").value_or(""),
                      json::optional<std::string>(j, "original_path").value_or(path),
                      json::optional<std::string>(j, "deleted_by").value_or("")};
  });
  // An answer that cannot be read says nothing is there.
  return found ? *found : std::nullopt;
}

TrovPage HTTPTrovAPI::children(std::int64_t folder, const std::string& cursor, std::int64_t limit,
                               bool ahead, std::stop_token stop) {
  std::vector<std::pair<std::string, std::string>> query{{"limit", std::to_string(limit)}};
  // An empty cursor asks for the first page, so the key is left out rather than sent empty.
  if (!cursor.empty()) query.emplace_back("cursor", cursor);
  if (ahead) query.emplace_back("ahead", "1");
  const auto a = send("GET", "/api/items/" + std::to_string(folder) + "?" + queryString(query),
                      std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  return answer::decode<TrovPage>(a.body, "the children of " + std::to_string(folder));
}

TrovChanges HTTPTrovAPI::changes(std::int64_t under, const std::optional<std::string>& since,
                                 std::int64_t limit, std::stop_token stop) {
  std::vector<std::pair<std::string, std::string>> query{{"under", std::to_string(under)},
                                                         {"limit", std::to_string(limit)}};
  // Unlike the cursor in children, only a missing `since` is left out; an empty string that is
  // present is still sent.
  if (since) query.emplace_back("since", *since);
  const auto a = send("GET", "/api/changes?" + queryString(query), std::nullopt, true, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  return answer::decode<TrovChanges>(a.body, "changes");
}

}  // namespace trov
