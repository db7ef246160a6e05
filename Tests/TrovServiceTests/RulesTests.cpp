// The service's rules as a client meets them: positions in the change feed,
// access levels, the read-only folder, the quota, names, routes and the
// finer points of requests.

#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "Platform/Clock.hpp"
#include "RawHttp.hpp"
#include "ServiceClient.hpp"
#include "ServiceStore.hpp"

namespace trov::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::sha256Hex;

// Size and hash are both taken from `bytes`, so the begin always declares exactly what a later
// chunk of those bytes delivers.
json beginBody(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"size", bytes.size()}, {"sha256", sha256Hex(bytes)}, {"mtime", 1.0}};
}

// Lands a file in one chunk; returns the begin's status when it refused.
int land(ServiceClient& api, LocalTrovService& trov, const std::string& path,
         const std::string& bytes) {
  auto begin = api.post("api/upload/begin", beginBody(path, bytes));
  // A refused begin brings no upload_id, so its status goes back before the answer is read for
  // one.
  if (begin.status != 200) return begin.status;
  std::string id = begin.json()["upload_id"];
  // An empty file has no chunk to send: its upload is the begin and the finish alone.
  if (!bytes.empty()) api.put("api/upload/" + id + "/0", bytes);
  auto finish = api.post("api/upload/" + id + "/finish");
  trov.waitForChecks();
  return finish.status;
}

// Keeps the feed's own order, so a comparison with a list of paths checks the order as well as the
// contents.
std::vector<std::string> changedPaths(const json& page) {
  std::vector<std::string> paths;
  for (const auto& item : page["changed"]) paths.push_back(item["path"]);
  return paths;
}

TEST(RulesTests, ACatchUpPositionGivesTheChangesSinceThatMoment) {
  ManualClock clock;  // 1,700,000,000 s since 1970
  LocalTrovService::Options options;
  options.clock = &clock;
  LocalTrovService trov(options);
  ServiceClient api(trov);  // the sample folders were made at the clock's start
  // Puts "early" at 1700000010 and, 100 s later, "late" at 1700000110. The positions below are
  // chosen around these two moments.
  clock.advance(10s);
  api.post("api/folders", json{{"path", "Jobs/early"}});
  clock.advance(100s);
  api.post("api/folders", json{{"path", "Jobs/late"}});

  struct Case {
    std::string since;
    std::vector<std::string> paths;
  };
  // A position is a time and, after the bar, how many changes of that very time to pass over.
  // 1700000050 lies between the two folders and gives only the later one. 1700000010|0 still
  // includes "early", made at exactly that second, while |1 steps past it. Time 0 gives the five
  // sample folders too.
  for (const auto& c : std::vector<Case>{
           {"1700000050.000000|0", {"Jobs/late"}},
           {"1700000010.000000|0", {"Jobs/early", "Jobs/late"}},
           {"1700000010.000000|1", {"Jobs/late"}},  // after the first change from then
           {"1700000200.000000|0", {}},
           {"0.000000|0",
            {"Jobs", "Clients", "Archive", "Cold Store", "Handbook", "Jobs/early", "Jobs/late"}},
       }) {
    auto page = api.get("api/changes?under=0&since=" + c.since);
    ASSERT_EQ(page.status, 200) << c.since;
    EXPECT_EQ(changedPaths(page.json()), c.paths) << c.since;
    // The cursor it gives goes on from there.
    EXPECT_EQ(api.get("api/changes?under=0&since=" + page.json()["cursor"].get<std::string>())
                  .json()["changed"],
              json::array());
  }
  // Each of these breaks the form in its own way: no number, a negative one, an infinite one, or a
  // second part that is missing or no count. None may be taken for some position in the feed,
  // since a client would then miss changes without knowing it.
  for (const char* bad : {"abc", "-1", "x|0", "1.5|x", "-5.000000|0", "1.5|-1", "inf|0", "1.5|"}) {
    auto refused = api.get(std::string("api/changes?under=0&since=") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.json()["error"], "That cursor is not one of ours.") << bad;
  }
}

TEST(RulesTests, TheCurrentPositionIsTheEndOfTheFeed) {
  LocalTrovService trov;
  ServiceClient api(trov);
  land(api, trov, "Jobs/old.txt", "history");
  // Without `since` the answer is the position at the end. The sample folders and old.txt are
  // already in the feed, so the empty lists show that it did not start from the beginning.
  auto now = api.get("api/changes?under=0&limit=1").json();
  EXPECT_EQ(now["changed"], json::array());
  EXPECT_EQ(now["gone"], json::array());
  EXPECT_EQ(now["more"], false);
  std::string cursor = now["cursor"];
  EXPECT_EQ(api.get("api/changes?under=0&since=" + cursor).json()["changed"], json::array());
  // A position past the end was never given out: refused, so the client
  // starts again instead of skipping what changes until the feed gets there.
  for (const std::string& ahead : {std::to_string(std::stoll(cursor) + 1), std::string("999999")}) {
    // This cursor is a plain whole number, unlike the time and count of a catch-up position, so
    // adding 1 gives the nearest position that was never handed out.
    auto refused = api.get("api/changes?under=0&since=" + ahead);
    EXPECT_EQ(refused.status, 400) << ahead;
    EXPECT_EQ(refused.json()["error"], "That cursor is not one of ours.") << ahead;
  }
  // The cursor taken before this folder was made still works after the refusals, and gives the new
  // folder and nothing older.
  api.post("api/folders", json{{"path", "Clients/New"}});
  EXPECT_EQ(changedPaths(api.get("api/changes?under=0&since=" + cursor).json()),
            std::vector<std::string>{"Clients/New"});
}

TEST(RulesTests, EachAccessLevelMayDoWhatItsLevelAllows) {
  LocalTrovService trov;
  ServiceClient admin(trov);
  land(admin, trov, "Jobs/shared.txt", "shared");
  // Looked up by the admin once, so that each account below opens the same file by its id.
  std::string fileId =
      std::to_string(admin.get("api/item?path=Jobs/shared.txt").json()["id"].get<std::int64_t>());
  struct Case {
    std::string account;
    int level;
    std::string label;
    bool jobNumbers;
    int write;  // what a change of files gets
    int open;   // what opening a file gets
    int share;  // what making a share link gets
  };
  // Writing, opening and sharing are separate columns because they part ways: "download" may open
  // and share but not write, and "view" may do none of the three. Job numbers do not follow the
  // level either: level 2 has them and level 4 has not.
  for (const auto& c : std::vector<Case>{
           {"admin", 5, "Admin", true, 200, 200, 201},
           {"change", 4, "Change", false, 200, 200, 201},
           {"download", 2, "Download", true, 403, 200, 201},
           {"view", 1, "View", false, 403, 403, 403},
       }) {
    SCOPED_TRACE(c.account);
    ServiceClient api(trov, trov.issueToken("Mac", c.account));
    auto me = api.get("api/whoami").json();
    EXPECT_EQ(me["level"], c.level);
    EXPECT_EQ(me["level_label"], c.label);
    EXPECT_EQ(me["job_numbers"], c.jobNumbers);
    // Reading the tree is for everyone.
    EXPECT_EQ(api.get("api/item?path=Jobs").status, 200);
    EXPECT_EQ(api.get("api/changes?under=0").status, 200);

    // Each change of files: what it got, and what it gets when allowed.
    const std::string folder = "Jobs/" + c.account;
    // The requests are sent while this list is built. Entries in braces are evaluated from left to
    // right, so the folder exists before the rename and the bin further down need it.
    std::vector<std::tuple<std::string, int, int>> writes = {
        {"folder", api.post("api/folders", json{{"path", folder}}).status, 201},
        {"begin", api.post("api/upload/begin", beginBody(folder + ".txt", "x")).status, 200},
        {"tag",
         api.post("api/files/tag", json{{"paths", {"Jobs/shared.txt"}}, {"tags", {"Final"}}})
             .status,
         200},
        {"job",
         api.post("api/jobs/apply", json{{"paths", {"Jobs/shared.txt"}}, {"job_id", 101}}).status,
         200},
    };
    // An account that may write works on the folder it has just made, which leaves shared.txt in
    // place for the accounts after it. One that may not aims at shared.txt, which exists, so its
    // 403 can't be mistaken for an answer about a missing item.
    const std::string target = c.write == 200 ? folder : "Jobs/shared.txt";
    writes.emplace_back(
        "rename",
        api.post("api/files/rename", json{{"path", target}, {"new_name", c.account + "2"}}).status,
        200);
    // By now the rename has gone through for an account that may write: "change" made Jobs/change,
    // renamed it to Jobs/change2 and bins it under that name.
    writes.emplace_back(
        "bin", api.del("api/files?path=" + (c.write == 200 ? folder + "2" : target)).status, 200);
    // The status in the third place counts only for accounts that may write. For the others every
    // entry must be 403.
    for (const auto& [what, got, allowed] : writes)
      EXPECT_EQ(got, c.write == 200 ? allowed : 403) << what;
    // Comes after the writes, so it also shows that the refused rename and bin left the shared
    // file as it was.
    auto open = api.get("api/file/" + fileId);
    EXPECT_EQ(open.status, c.open);
    if (c.open == 200) {
      EXPECT_EQ(open.body, "shared");
    }
    // Making a link goes with opening a file, not with changing one: "download" gets 201 here
    // after 403 for every write.
    EXPECT_EQ(api.post("api/shares", json{{"paths", {"Jobs/shared.txt"}}, {"mode", "link"}}).status,
              c.share);
  }
  ServiceClient reader(trov, trov.issueToken("Mac", "download"));
  auto refused = reader.post("api/folders", json{{"path", "Jobs/no"}});
  EXPECT_EQ(refused.json()["error"], "Changing files in this trov needs Change access.");
  // A code is for one account too.
  auto code = admin.post("control/code?account=view").json()["code"];
  ServiceClient anonymous(trov, "");
  // The claim is sent without an Authorization header, because the client's token is empty. The
  // code alone decides the account, and the token that comes back has level 1, that of "view".
  auto claimed =
      anonymous.post("api/device/claim", json{{"code", code}, {"device_name", "Viewer"}}).json();
  EXPECT_EQ(claimed["email"], "ray@example.com");
  EXPECT_EQ(ServiceClient(trov, claimed["token"]).get("api/whoami").json()["level"], 1);
  EXPECT_EQ(admin.post("control/code?account=nobody").status, 400);
}

TEST(RulesTests, TheReadOnlyFolderTakesChangesFromAnAdminOnly) {
  LocalTrovService trov;
  ServiceClient admin(trov);
  ServiceClient change(trov, trov.issueToken("Mac", "change"));
  // This file has to be there, or the refusals of the rename, the move and the bin could be about
  // a missing item instead of the folder.
  ASSERT_EQ(land(admin, trov, "Handbook/rules.txt", "rules"), 200);
  // Landed by the "change" account itself in a folder where it may write, so when "move into it"
  // is refused, only the destination can be the reason.
  land(change, trov, "Jobs/mine.txt", "mine");
  struct Case {
    const char* what;
    std::function<ServiceClient::Answer(ServiceClient&)> send;
  };
  // A move is tried in both directions, since either end may lie in the read-only folder. The
  // folder itself is tried as well as what is in it.
  for (const auto& c : std::vector<Case>{
           {"folder in it",
            [](ServiceClient& a) {
              return a.post("api/folders", json{{"path", "Handbook/New"}});
            }},
           {"upload into it",
            [](ServiceClient& a) {
              return a.post("api/upload/begin", beginBody("Handbook/new.txt", "n"));
            }},
           {"rename in it",
            [](ServiceClient& a) {
              return a.post("api/files/rename",
                            json{{"path", "Handbook/rules.txt"}, {"new_name", "old.txt"}});
            }},
           {"move out of it",
            [](ServiceClient& a) {
              return a.post("api/files/move",
                            json{{"path", "Handbook/rules.txt"}, {"to_folder", "Jobs"}});
            }},
           {"move into it",
            [](ServiceClient& a) {
              return a.post("api/files/move",
                            json{{"path", "Jobs/mine.txt"}, {"to_folder", "Handbook"}});
            }},
           {"bin in it",
            [](ServiceClient& a) { return a.del("api/files?path=Handbook/rules.txt"); }},
           {"bin it", [](ServiceClient& a) { return a.del("api/files?path=Handbook"); }},
       }) {
    // Every case is sent by the "change" account, which may write elsewhere, so the refusal comes
    // from the folder and not from the access level.
    auto refused = c.send(change);
    EXPECT_EQ(refused.status, 403) << c.what;
    EXPECT_TRUE(
        refused.json()["error"].get<std::string>().starts_with("This folder is read-only for you"))
        << c.what;
  }
  // One look after all the cases is enough: had a rename, move or bin gone through, the file would
  // no longer be at this path.
  EXPECT_EQ(trov.fileBytes("Handbook/rules.txt"), "rules");
  EXPECT_EQ(admin.post("api/folders", json{{"path", "Handbook/New"}}).status, 201);
  // The very move that was refused above now succeeds for the admin, which also shows that
  // mine.txt had stayed in Jobs.
  EXPECT_EQ(admin.post("api/files/move", json{{"path", "Jobs/mine.txt"}, {"to_folder", "Handbook"}})
                .status,
            200);
}

TEST(RulesTests, AFileBeyondTheQuotaIsRefused) {
  LocalTrovService::Options options;
  options.quota = 100;
  LocalTrovService trov(options);
  ServiceClient api(trov);
  EXPECT_EQ(api.get("api/whoami").json()["space"]["plan"], 100);
  // One byte more than the whole quota, so it is refused even while the trov has no files of the
  // test's own.
  auto tooBig = api.post("api/upload/begin", beginBody("Jobs/big.bin", std::string(101, 'b')));
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_TRUE(tooBig.json().contains("error"));
  // Leaves 40 of the 100 bytes free. The next begin asks for 60, which would make 120.
  EXPECT_EQ(land(api, trov, "Jobs/a.bin", std::string(60, 'a')), 200);
  EXPECT_EQ(api.post("api/upload/begin", beginBody("Jobs/b.bin", std::string(60, 'b'))).status,
            413);
  // Replacing a file counts only what it adds.
  auto replace = beginBody("Jobs/a.bin", std::string(90, 'c'));
  // 90 bytes in place of 60 add 30 and make 90, which fits. Counted as a new file they would make
  // 150 and be refused. This upload is only begun, so a.bin stays at 60 bytes for the steps below.
  replace["replace"] = true;
  EXPECT_EQ(api.post("api/upload/begin", replace).status, 200);
  // The trov filled while an upload was open: its finish is refused.
  std::string bytes(40, 'd');
  // 60 bytes stored and these 40 make exactly 100, which is still allowed. The begin sets no space
  // aside, as the next file shows.
  std::string id = api.post("api/upload/begin", beginBody("Jobs/d.bin", bytes)).json()["upload_id"];
  ASSERT_EQ(api.put("api/upload/" + id + "/0", bytes).status, 200);
  // This file lands while d.bin is open and brings the stored bytes to 90. Finishing d.bin would
  // then make 130, so the quota has to be checked again at the finish.
  ASSERT_EQ(land(api, trov, "Jobs/e.bin", std::string(30, 'e')), 200);
  EXPECT_EQ(api.post("api/upload/" + id + "/finish").status, 413);
}

TEST(RulesTests, NamesMayNotEndInASpaceOrAFullStop) {
  LocalTrovService trov;
  ServiceClient api(trov);
  struct Case {
    std::string path;
    int status;
  };
  // The rule holds for each part of a path and not just the last, as "dir." in the middle shows. A
  // full stop inside a name or at its start is allowed.
  for (const auto& c : std::vector<Case>{{"Jobs/trailing ", 400},
                                         {"Jobs/trailing.", 400},
                                         {"Jobs/dir./inner", 400},
                                         {"Jobs/v1.0 final", 201},
                                         {"Jobs/.hidden", 201}}) {
    auto made = api.post("api/folders", json{{"path", c.path}});
    EXPECT_EQ(made.status, c.status) << c.path;
    // Here the name under test is a folder above the file, and the file's own name is fine, so a
    // refusal must come from the part before it.
    auto begun = api.post("api/upload/begin", beginBody(c.path + "/file.txt", "f"));
    EXPECT_EQ(begun.status, c.status == 201 ? 200 : 400) << c.path;
    if (c.status == 400) {
      // rfind with position 0 can match only at the very start, so this checks how the message
      // begins and leaves its ending open.
      EXPECT_EQ(made.json()["error"].get<std::string>().rfind(
                    "Names can't end in a space or a full stop", 0),
                0u);
      EXPECT_EQ(begun.json(), made.json());
    }
  }
  // A rename gets the name by itself and not within a path, so the rule is checked on this way in
  // as well.
  auto renamed = api.post("api/files/rename", json{{"path", "Jobs"}, {"new_name", "Jobs."}});
  EXPECT_EQ(renamed.status, 400);
  EXPECT_NE(renamed.json()["error"].get<std::string>().find("Names"), std::string::npos);
}

// A client tells a route the service lacks (a bare 404 or 405) from a
// route's own refusal, which always says why (a lookup's "no such child").
TEST(RulesTests, RoutesTheServiceLacksAreBare404sAndAWrongMethodABare405) {
  LocalTrovService trov;
  ServiceClient api(trov);
  // The last two begin like routes that exist and then go on too long, so a match on the beginning
  // of a path would not do.
  for (const char* path : {"api/nothing", "elsewhere", "api/whoami/extra", "api/upload/x/y/z"}) {
    auto missing = api.get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "") << path;
  }
  auto wrong = api.put("api/whoami", "x");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  EXPECT_EQ(api.post("api/item/3").status, 405);
  EXPECT_EQ(api.del("api/folders").status, 405);
  // What the service says about an item it lacks carries its word too.
  auto item = api.get("api/item/99999");
  EXPECT_EQ(item.status, 404);
  EXPECT_TRUE(item.json().contains("error"));
  // A 404 that a fault makes plays a server without the route: bare,
  // unless it brings a body of its own.
  trov.addFault(R"([{"path":"/api/child"},{"path":"/api/child","status":404}])");
  // (the first rule answers 503; the second a bare 404)
  EXPECT_EQ(api.get("api/child?parent=0&name=Jobs").status, 503);
  // The same request as before meets the next rule, since the first one was spent on the 503. The
  // order of the rules in the list is therefore the order of the answers.
  auto faulted = api.get("api/child?parent=0&name=Jobs");
  EXPECT_EQ(faulted.status, 404);
  EXPECT_EQ(faulted.body, "");
}

TEST(RulesTests, APlusInAQueryValueIsAPlus) {
  LocalTrovService trov;
  ServiceClient api(trov);
  ASSERT_EQ(api.post("api/folders", json{{"path", "Jobs/a+b c"}}).status, 201);
  // The literal plus must stay one while %20 becomes a space. Were a plus read as a space, this
  // would look for "a b c", the name that gets a 404 below.
  EXPECT_EQ(api.get("api/item?path=Jobs/a+b%20c").json()["path"], "Jobs/a+b c");
  EXPECT_EQ(api.get("api/item?path=Jobs/a%2Bb%20c").json()["path"], "Jobs/a+b c");
  EXPECT_EQ(api.get("api/item?path=Jobs/a%20b%20c").status, 404);
  std::string jobs = std::to_string(api.get("api/item?path=Jobs").json()["id"].get<std::int64_t>());
  EXPECT_EQ(api.get("api/child?parent=" + jobs + "&name=a+b%20c").status, 200);
}

TEST(RulesTests, APostWithoutABodyOrALengthIsAnsweredAtOnce) {
  LocalTrovService trov;
  ServiceClient api(trov);
  // The file is empty, so no chunk is due and the finish is the only request left to send.
  std::string id =
      api.post("api/upload/begin", beginBody("Jobs/empty.txt", "")).json()["upload_id"];
  // Written by hand because ServiceClient adds "Content-Length: 0" to a POST without a body. This
  // head has no length at all and ends with its blank line.
  std::string finish = "POST /api/upload/" + id + "/finish HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       "Authorization: Bearer " + trov.token() + "\r\n\r\n";
  RawConnection raw(trov.port());
  ASSERT_TRUE(raw.send(finish));
  // If the service waited for a body, no answer would come within the connection's time limit and
  // the status would stay 0.
  EXPECT_EQ(raw.answer().status, 200);
  trov.waitForChecks();
  EXPECT_EQ(trov.fileBytes("Jobs/empty.txt"), "");
}

}  // namespace
}  // namespace trov::test
