/*
 * Drives the local service over HTTP through the life of a trov's contents: folders and files are
 * made, listed, renamed, moved, binned, tagged and shared. Each test starts a service of its own
 * with the same sample contents, so ids, counts and cursors do not depend on other tests. Files
 * arrive through a helper that runs the whole upload and then fetches the item, and later requests
 * use that item's id. Cursors taken before a step are used after it to see what the step put in
 * the feed.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "ServiceClient.hpp"
#include "ServiceStore.hpp"

namespace trov::test {
namespace {

using nlohmann::json;

// Lands a small file at `path` and returns its item.
json land(ServiceClient& api, LocalTrovService& trov, const std::string& path,
          const std::string& bytes) {
  // The answer is read without looking at its status. If the begin was refused, getting upload_id
  // as a string throws and the test fails there.
  auto start = api.post("api/upload/begin", json{{"path", path},
                                                 {"size", bytes.size()},
                                                 {"sha256", service::sha256Hex(bytes)},
                                                 {"mtime", 1.5}})
                   .json();
  if (!bytes.empty()) api.put("api/upload/" + start["upload_id"].get<std::string>() + "/0", bytes);
  api.post("api/upload/" + start["upload_id"].get<std::string>() + "/finish");
  trov.waitForChecks();
  // The path goes into the query as it is, so it should hold no characters that need escaping.
  return api.get("api/item?path=" + path).json();
}

TEST(TreeTests, FoldersAndItems) {
  LocalTrovService trov;
  ServiceClient api(trov);
  auto top = api.get("api/folders?path=").json()["folders"];
  // A folder with a special area comes as an object and an ordinary one as its bare name, so the
  // list mixes the two.
  EXPECT_EQ(top, json::parse(R"([{"area":"archive","name":"Archive"},"Clients",
                                 {"area":"fridge","name":"Cold Store"},"Handbook","Jobs"])"));
  // The missing "2024" is made along with "March". Asking again is no error: 201 says the folder
  // was made, 200 that it was already there.
  EXPECT_EQ(api.post("api/folders", json{{"path", "Jobs/2024/March"}}).status, 201);
  EXPECT_EQ(api.post("api/folders", json{{"path", "Jobs/2024/March"}}).status, 200);
  EXPECT_EQ(api.get("api/folders?path=Jobs").json()["folders"], json::array({"2024"}));
  EXPECT_EQ(api.get("api/folders?path=Nowhere").status, 404);

  auto file = land(api, trov, "Jobs/2024/notes.txt", "hello");
  // A file already has this name, so it is a conflict and not the 200 of an existing folder.
  EXPECT_EQ(api.post("api/folders", json{{"path", "Jobs/2024/notes.txt"}}).status, 409);
  auto folder = api.get("api/item?path=Jobs/2024").json();
  EXPECT_EQ(file["parent"], folder["id"]);
  // The same item must come back whichever way it is asked for: by path in the helper, by id here,
  // and by parent and name further down.
  EXPECT_EQ(api.get("api/item/" + std::to_string(file["id"].get<std::int64_t>())).json(), file);
  EXPECT_EQ(api.get("api/item/99999").status, 404);
  // The top of the trov is the item 0.
  auto root = api.get("api/item/0").json();
  EXPECT_EQ(root["path"], "");
  EXPECT_EQ(root["is_dir"], true);
  EXPECT_FALSE(root.contains("parent"));
  // Folders at the top name 0 as their parent, while the top itself has no parent field, so a walk
  // upwards ends there.
  EXPECT_EQ(api.get("api/item?path=Jobs").json()["parent"], 0);
  EXPECT_EQ(api.get("api/items/0").json()["items"].size(), 5u);

  std::string parent = std::to_string(folder["id"].get<std::int64_t>());
  EXPECT_EQ(api.get("api/child?parent=" + parent + "&name=notes.txt").json(), file);
  auto none = api.get("api/child?parent=" + parent + "&name=other.txt");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.json().contains("error"));
}

TEST(TreeTests, ChildrenComeInPagesWithPagesSentAhead) {
  LocalTrovService trov;
  ServiceClient api(trov);
  for (const char* name : {"a", "b", "c", "d", "e"})
    api.post("api/folders", json{{"path", std::string("Jobs/") + name}});
  land(api, trov, "Jobs/a/inside.txt", "x");
  std::string jobs = std::to_string(api.get("api/item?path=Jobs").json()["id"].get<std::int64_t>());
  // A page of two holds "a" and "b", and `ahead` adds the first page of each folder on it, which
  // saves a client one request per folder.
  auto first = api.get("api/items/" + jobs + "?limit=2&ahead=1").json();
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["name"], "a");
  EXPECT_EQ(first["more"], true);
  std::string aId = std::to_string(first["items"][0]["id"].get<std::int64_t>());
  EXPECT_EQ(first["ahead"][aId]["items"][0]["name"], "inside.txt");
  // "b" is empty but has its entry all the same, so a client can tell an empty folder from one
  // that was not sent.
  EXPECT_EQ(first["ahead"].size(), 2u);

  std::vector<std::string> names;
  std::string cursor = first["cursor"];
  for (const auto& i : first["items"]) names.push_back(i["name"]);
  // The first page gave a and b; this loop gets c and d, then e with `more` false. Comparing the
  // whole list at the end would show a name that was skipped, repeated or out of order.
  for (;;) {
    auto page = api.get("api/items/" + jobs + "?limit=2&cursor=" + cursor).json();
    EXPECT_FALSE(page.contains("ahead"));
    for (const auto& i : page["items"]) names.push_back(i["name"]);
    if (!page["more"].get<bool>()) break;
    cursor = page["cursor"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(api.get("api/items/" + jobs + "?cursor=zz").status, 400);
}

TEST(TreeTests, RenameMoveAndBinShowInTheChangeFeed) {
  LocalTrovService trov;
  ServiceClient api(trov);
  // Without `since` this gives the position at the end of the feed, so what is read from the
  // cursor later is only what this test did.
  auto start = api.get("api/changes?under=0&limit=100").json();
  std::string cursor = start["cursor"];
  EXPECT_EQ(start["more"], false);

  auto file = land(api, trov, "Jobs/draft.txt", "draft");
  auto id = file["id"].get<std::int64_t>();
  auto renamed =
      api.post("api/files/rename", json{{"path", "Jobs/draft.txt"}, {"new_name", "final.txt"}});
  EXPECT_EQ(renamed.json()["path"], "Jobs/final.txt");
  // "Clients" is taken by another folder, and a rename must not merge the two or replace one.
  EXPECT_EQ(api.post("api/files/rename", json{{"path", "Jobs"}, {"new_name", "Clients"}}).status,
            409);
  EXPECT_EQ(api.post("api/files/move", json{{"path", "Jobs/final.txt"}, {"to_folder", "Clients"}})
                .json()["path"],
            "Clients/final.txt");
  // A folder can't go into itself, as it would then be its own parent.
  EXPECT_EQ(api.post("api/files/move", json{{"path", "Jobs"}, {"to_folder", "Jobs"}}).status, 400);
  EXPECT_EQ(trov.fileBytes("Clients/final.txt"), "draft");

  // Since the first cursor: the file is there, once, at its new place.
  auto changes = api.get("api/changes?under=0&limit=100&since=" + cursor).json();
  // Landing, renaming and moving were three steps, but the feed gives the item once in its latest
  // state and not a history of them.
  ASSERT_EQ(changes["changed"].size(), 1u);
  EXPECT_EQ(changes["changed"][0]["path"], "Clients/final.txt");
  EXPECT_EQ(changes["gone"], json::array());
  // Under Jobs it came and went.
  std::string jobs = std::to_string(api.get("api/item?path=Jobs").json()["id"].get<std::int64_t>());
  // Seen from Jobs the file has left, so its id is listed as gone although it was also made after
  // this cursor. A client has to accept a gone id it never knew.
  EXPECT_EQ(api.get("api/changes?under=" + jobs + "&limit=100&since=" + cursor).json()["gone"],
            json::array({id}));

  std::string afterMove = changes["cursor"];
  auto binned = api.del("api/files?path=Clients/final.txt");
  EXPECT_EQ(binned.status, 200);
  // The bin path holds only the file's name. The folder it came from is kept as original_path,
  // checked below.
  EXPECT_EQ(binned.json()["bin_path"], "Bin/final.txt");
  EXPECT_FALSE(trov.fileBytes("Clients/final.txt"));
  auto gone = api.get("api/changes?under=0&since=" + afterMove).json();
  // Binning counts as leaving the whole trov: under the top, too, the id is now gone and nothing
  // is listed as changed.
  EXPECT_EQ(gone["gone"], json::array({id}));
  EXPECT_EQ(gone["changed"], json::array());
  auto inBin = api.get("api/binned?path=Clients/final.txt").json();
  EXPECT_EQ(inBin["binned"], true);
  // The item keeps its id in the bin, so a client can match it with the one that went away.
  EXPECT_EQ(inBin["id"], id);
  EXPECT_EQ(inBin["original_path"], "Clients/final.txt");
  EXPECT_EQ(inBin["deleted_by"], "Test Mac");
  EXPECT_EQ(api.get("api/binned?path=Clients/other.txt").json()["binned"], false);
  EXPECT_EQ(api.del("api/files?path=Clients/final.txt").status, 404);
}

// A move that would take a path below the folder past 4,096 bytes is
// refused whole: nothing moves.
TEST(TreeTests, AMoveThatWouldTakeAPathBelowPastTheLimitIsRefused) {
  LocalTrovService trov;
  ServiceClient api(trov);
  const std::string name(250, 'd');
  std::string far = "Clients";  // 4,023 bytes: "/deep" fits below it, "/deep/" + name not
  // 7 bytes for "Clients" and 16 times 251, a slash and the name, make 4,023.
  for (int level = 0; level < 16; ++level) far += "/" + name;
  ASSERT_EQ(api.post("api/folders", json{{"path", far}}).status, 201);
  ASSERT_EQ(api.post("api/folders", json{{"path", "Jobs/deep/" + name}}).status, 201);
  ASSERT_EQ(api.post("api/folders", json{{"path", "Jobs/shallow"}}).status, 201);
  // The folder itself would end at 4,028 bytes and fit, but its child would reach 4,279. The check
  // must therefore look at everything below what is moved.
  EXPECT_EQ(api.post("api/files/move", json{{"path", "Jobs/deep"}, {"to_folder", far}}).status,
            400);
  // The child is still at its old path, so the move was not carried out in part.
  EXPECT_EQ(api.get("api/item?path=Jobs/deep/" + name).status, 200);
  // With nothing below it this folder ends at 4,031 bytes. That it may go to the same place shows
  // that the length was the reason above.
  EXPECT_EQ(api.post("api/files/move", json{{"path", "Jobs/shallow"}, {"to_folder", far}}).status,
            200);
}

TEST(TreeTests, ChangesComeInPagesBoundedByTheLimit) {
  LocalTrovService trov;
  ServiceClient api(trov);
  for (int i = 0; i < 5; ++i) api.post("api/folders", json{{"path", "Jobs/f" + std::to_string(i)}});
  std::string jobs = std::to_string(api.get("api/item?path=Jobs").json()["id"].get<std::int64_t>());
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  // An empty position is the start of the feed.
  for (;;) {
    // On the first round the cursor is empty, which reads from the start; leaving `since` out
    // altogether would give the end.
    auto page = api.get("api/changes?under=" + jobs + "&limit=2&since=" + cursor).json();
    ++pages;
    EXPECT_LE(page["changed"].size(), 2u);
    for (const auto& c : page["changed"]) seen.insert(c["name"]);
    // Taken before the loop is left, so that the last page's cursor can be used after it.
    cursor = page["cursor"];
    if (!page["more"].get<bool>()) break;
  }
  EXPECT_EQ(seen.size(), 5u);
  // Five folders at two a page make 2, 2 and 1. The set would hide a repeated entry, but an extra
  // page would show here.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(api.get("api/changes?under=" + jobs + "&since=" + cursor).json()["changed"],
            json::array());
}

TEST(TreeTests, TagsSharesAndJobs) {
  LocalTrovService trov;
  ServiceClient api(trov);
  land(api, trov, "Jobs/cut.mov", "movie");
  EXPECT_EQ(api.get("api/tags").json()["tags"][0], json({{"name", "Draft"}}));
  // `create` lets a tag be made that does not exist yet. `applied` counts tags put on files: two
  // on one file make 2.
  auto tagged =
      api.post("api/files/tag",
               json{{"paths", {"Jobs/cut.mov"}}, {"tags", {"Final", "Colour"}}, {"create", true}});
  EXPECT_EQ(tagged.json()["applied"], 2);
  EXPECT_EQ(api.get("api/tags").json()["tags"].size(), 4u);

  // The empty probe is refused with 400, which says shares exist.
  EXPECT_EQ(api.post("api/shares", json{{"paths", json::array()}}).status, 400);
  auto share = api.post(
      "api/shares",
      json{
          {"paths", {"Jobs/cut.mov"}}, {"mode", "domain"}, {"expiry", "7d"}, {"message", "Cut 3"}});
  ASSERT_EQ(share.status, 201);
  auto s = share.json();
  // The base address ends in a slash, so the share's path follows it directly.
  EXPECT_TRUE(s["url"].get<std::string>().starts_with(trov.baseURL() + "s/"));
  EXPECT_EQ(s["expires"], "in 7 days");
  EXPECT_EQ(s["audience"], "Everyone at Example Films");
  EXPECT_TRUE(s["share_id"].is_number_integer());
  // Without an expiry in the request the field is left out, and is not sent as null or empty.
  auto plain = api.post("api/shares", json{{"paths", {"Jobs/cut.mov"}}, {"mode", "link"}}).json();
  EXPECT_FALSE(plain.contains("expires"));
  EXPECT_EQ(api.post("api/shares", json{{"paths", {"Jobs/cut.mov"}}, {"mode", "x"}}).status, 400);

  auto jobs = api.get("api/jobs?q=ruiz").json()["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["ref"], "EF-101");
  // An empty search gives all the jobs, so the two found for "ruiz" are a real choice out of
  // three.
  EXPECT_EQ(api.get("api/jobs?q=").json()["jobs"].size(), 3u);
  EXPECT_EQ(
      api.post("api/jobs/apply", json{{"paths", {"Jobs/cut.mov"}}, {"job_id", 101}}).json()["n"],
      1);
  EXPECT_EQ(api.post("api/jobs/apply", json{{"paths", {"Jobs/cut.mov"}}, {"job_id", 7}}).status,
            404);
}

TEST(TreeTests, IngestAndDiagnosticsAreKept) {
  LocalTrovService trov;
  ServiceClient api(trov);
  auto started = api.post("api/ingest", json{{"drive", "CARD A"},
                                             {"destination", "Jobs/Shoot"},
                                             {"files", 3},
                                             {"bytes", 1000},
                                             {"email_me", false}});
  ASSERT_EQ(started.status, 201);
  EXPECT_EQ(started.json()["fits"], true);
  // Used as text twice: in the route that finishes the ingest and as the name of the file the
  // report is kept in.
  auto id = std::to_string(started.json()["ingest_id"].get<std::int64_t>());
  json report = {{"skipped", json::array()},
                 {"left_out", {"DCIM/.thumbs"}},
                 {"not_sent", {{{"source", "a"}, {"path", "b"}, {"size", 1}, {"why", "gone"}}}}};
  // The report lists what did not arrive, yet the finish is accepted: leaving files out is
  // something to record and not an error.
  EXPECT_EQ(api.post("api/ingest/" + id + "/finish", report).status, 200);
  EXPECT_TRUE(std::filesystem::exists(trov.dataFolder() / "ingests" / (id + ".json")));
  EXPECT_EQ(api.post("api/ingest/999/finish", report).status, 404);
  // Only the drive is given, and a start without the other fields is refused.
  EXPECT_EQ(api.post("api/ingest", json{{"drive", "x"}}).status, 400);

  EXPECT_EQ(api.post("api/diagnostics", json{{"app_version", "1.0"},
                                             {"os_version", "Linux"},
                                             {"logs", json::object()},
                                             {"snapshot", json::object()}})
                .status,
            201);
  // The data folder is new for this test, so its first report gets number 1.
  EXPECT_TRUE(std::filesystem::exists(trov.dataFolder() / "diagnostics" / "1.json"));
}

TEST(TreeTests, UnknownRoutesAreNotFound) {
  LocalTrovService trov;
  ServiceClient api(trov);
  // One address lies under api/ and the other outside it; both must be 404 and not an answer from
  // some other route.
  EXPECT_EQ(api.get("api/nothing").status, 404);
  EXPECT_EQ(api.get("elsewhere").status, 404);
}

}  // namespace
}  // namespace trov::test
