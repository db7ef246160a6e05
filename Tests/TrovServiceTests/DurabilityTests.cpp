// What the service acknowledged survives a crash: the service runs as a
// program of its own and is killed with SIGKILL, then started again on the
// same folder.

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "Platform/Files.hpp"
#include "ServiceClient.hpp"
#include "ServiceProcess.hpp"
#include "ServiceStore.hpp"

namespace trov::test {
namespace {

using nlohmann::json;
using service::sha256Hex;

// The body is the same each time it is built for a file. A begin repeated after a lost connection
// therefore describes the same upload, which lets the service answer with the chunks it already
// has.
json beginBody(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"size", bytes.size()}, {"sha256", sha256Hex(bytes)}, {"mtime", 2.5}};
}

// Asks the status until the check has ended (each ask waits a moment for it).
json statusAfterCheck(ServiceClient& api, const std::string& id) {
  // There is no limit on the asks: any state but "checking" ends the loop, "failed" or "open" as
  // much as "done". An answer other than 200 comes back as an object without "state", so a caller
  // that compares the state with "done" fails its check instead of waiting on.
  for (;;) {
    auto answer = api.get("api/upload/" + id);
    if (answer.status != 200) return {{"http", answer.status}};
    json status = answer.json();
    if (status["state"] != "checking") return status;
  }
}

TEST(DurabilityTests, AFinishAndADoneSurviveAKill) {
  TempDir data;
  // With chunks of 65,536 bytes, the 150,000 bytes below go up as three chunks (the last has
  // 18,928) and the 70,000 bytes as two.
  ServiceProcess trov(data.path(), {"--chunk-size", "65536"});
  // ASSERT needs a function that returns void, so a failed upload is noted with EXPECT and an
  // empty id is returned.
  auto sendAll = [&](ServiceClient& api, const std::string& path, const std::string& bytes) {
    auto id = api.upload(beginBody(path, bytes), bytes);
    EXPECT_TRUE(id) << path;
    return id.value_or("");
  };
  // Looks in both places that have to agree after a kill: the item the service lists, with its
  // hash, and the bytes in the files folder. A failed ASSERT leaves only this lambda, and the test
  // goes on.
  auto expectListed = [&](const std::string& path, const std::string& bytes) {
    ServiceClient api(trov.baseURL(), trov.token());
    auto item = api.get("api/item?path=" + path);
    ASSERT_EQ(item.status, 200) << path;
    EXPECT_EQ(item.json()["sha256"], sha256Hex(bytes));
    EXPECT_EQ(readFile(data.path() / "files" / path), bytes);
  };

  // Killed right after it answered the finish: the upload is not open
  // again; the check runs after the start and lands the file.
  std::string first = pattern(150'000, 1);
  {
    ServiceClient api(trov.baseURL(), trov.token());
    std::string id = sendAll(api, "Jobs/finished.bin", first);
    // The kill may come before, during or after the check, so the status is waited for afterwards
    // and not read just once.
    trov.restart();
    ServiceClient after(trov.baseURL(), trov.token());
    EXPECT_EQ(statusAfterCheck(after, id)["state"], "done");
  }
  expectListed("Jobs/finished.bin", first);

  // Killed right after it said "done": the file is listed after the start.
  std::string second = pattern(70'000, 2);
  {
    ServiceClient api(trov.baseURL(), trov.token());
    std::string id = sendAll(api, "Jobs/done.bin", second);
    // The "done" must be seen before the kill, or this would only repeat the case above; hence
    // ASSERT.
    ASSERT_EQ(statusAfterCheck(api, id)["state"], "done");
    trov.restart();
    ServiceClient after(trov.baseURL(), trov.token());
    // One plain ask without waiting: a "done" given before the kill may not fall back to
    // "checking".
    EXPECT_EQ(after.get("api/upload/" + id).json()["state"], "done");
  }
  expectListed("Jobs/done.bin", second);
}

// Four clients send 1,000 small files of one to three chunks while the
// service is killed after random numbers of answered requests and started
// again. Whatever it acknowledged (a finish, a "done") must hold afterwards.
TEST(DurabilityTests, KillsAtRandomMomentsLoseNothingAcknowledged) {
  constexpr int kFiles = 1000;
  constexpr int kWorkers = 4;
  TempDir data;
  ServiceProcess trov(data.path(), {"--chunk-size", "4096"});

  // Guards the four values below and the list of broken promises. The one condition variable
  // serves both sides: workers wait on it for a restart, and the killing loop waits on it for
  // answers or for the last worker.
  std::mutex mutex;
  std::condition_variable changed;
  int generation = 0;         // bumped after each restart
  bool killsOver = false;     // no more kills: failures are not waited out
  std::int64_t answered = 0;  // answers the clients received
  int finished = 0;           // workers done

  std::vector<std::string> contents(kFiles);
  // Chars and not bools: a vector of bool packs its elements into shared words, so workers that
  // write neighbouring entries would race.
  std::vector<char> done(kFiles, false);  // one writer each
  std::vector<std::string> broken;        // promises the service did not keep
  // Hands each index to exactly one worker, which is why the entries of the vector above need no
  // lock.
  std::atomic<int> next{0};

  auto worker = [&] {
    ServiceClient api(trov.baseURL(), trov.token());
    // Counts every answer, refusals too. A request that throws never gets here, so the kills are
    // timed by what clients really received.
    auto counted = [&](ServiceClient::Answer answer) {
      std::lock_guard lock(mutex);
      ++answered;
      changed.notify_all();
      return answer;
    };
    auto complain = [&](const std::string& what) {
      std::lock_guard lock(mutex);
      broken.push_back(what);
    };
    for (int i; (i = next++) < kFiles;) {
      const std::string path = "Jobs/f" + std::to_string(i) + ".bin";
      const std::string& bytes = contents[i];
      std::string acknowledged;  // the upload whose finish was answered
      // Each round starts again at the begin and relies on the service to say what it still holds.
      while (!done[i]) {
        int seen;
        {
          // Read before the first request of the round. If the service is killed and restarted
          // before the failure is handled below, the number already differs and the wait ends at
          // once; read after the failure, that restart would be missed.
          std::lock_guard lock(mutex);
          seen = generation;
        }
        try {
          auto begin = counted(api.post("api/upload/begin", beginBody(path, bytes)));
          if (begin.status != 200) continue;
          json start = begin.json();
          // An earlier round can have landed the file while its last answers were lost in a kill.
          // The bytes are still compared at the end of the test.
          if (start.value("exists", false)) {
            done[i] = true;
            break;
          }
          std::string id = start["upload_id"];
          // Only an id whose finish was answered with 200 is compared. A finish whose answer was
          // lost promised nothing, so that upload may well be open again.
          if (id == acknowledged) complain(path + ": a finished upload was open again");
          auto have = start["have"].get<std::vector<std::int64_t>>();
          bool sent = true;
          // Sends just the chunks the service lacks. For 10,000 bytes the chunks are 0, 1 and 2,
          // the last of 1,808 bytes; with 0 and 1 in "have", only 2 is sent. A refused chunk ends
          // the loop.
          for (std::size_t c = 0; c * 4096 < bytes.size() && sent; ++c) {
            if (std::find(have.begin(), have.end(), c) != have.end()) continue;
            sent = counted(api.put("api/upload/" + id + "/" + std::to_string(c),
                                   bytes.substr(c * 4096, 4096)))
                       .status == 200;
          }
          // The finish is not even asked for when a chunk was refused, because the || stops there;
          // the next round begins anew.
          if (!sent || counted(api.post("api/upload/" + id + "/finish")).status != 200) continue;
          acknowledged = id;
          // A kill during these asks throws out of the loop into the catch, and the next round
          // begins with the acknowledged id still remembered.
          for (;;) {
            auto status = counted(api.get("api/upload/" + id));
            json s = status.status == 200 ? status.json() : json{{"state", "unknown"}};
            if (s["state"] == "checking") continue;
            if (s["state"] == "done") done[i] = true;
            if (!done[i]) complain(path + ": after its finish the upload was " + s.dump());
            break;
          }
          // Leaves the file undone on purpose: another round could land it and hide the broken
          // promise.
          if (!done[i]) break;
        } catch (const UrlError&) {
          std::unique_lock lock(mutex);
          // Waits for a restart and does not hammer a service that is down. The wait lets go of
          // the mutex, so the other threads can go on counting.
          changed.wait(lock, [&] { return generation != seen || killsOver; });
        }
      }
    }
    std::lock_guard lock(mutex);
    ++finished;
    changed.notify_all();
  };

  // Must be complete before the workers start, since they read it without a lock. The sizes run
  // from 1 to at most 12,000 bytes: files 0 to 3 get 1, 3,572, 7,143 and 10,714, which makes one,
  // one, two and three chunks.
  for (int i = 0; i < kFiles; ++i) contents[i] = pattern(1 + (i * 3571) % 12'000, i + 1);
  int kills = 0;
  {
    // The jthreads join when this block ends, so everything after it runs with no worker left.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker);
    // The fixed seed repeats the gaps between kills in each run; which request a kill hits still
    // depends on the threads.
    std::mt19937 random(16);
    std::int64_t threshold = 0;
    for (;;) {
      // The gaps add up from the start: draws of 300 and 500 put the kills at 300 and 800 answers.
      // Answers that come in during a restart count towards the next one.
      threshold += std::uniform_int_distribution<std::int64_t>(100, 700)(random);
      {
        std::unique_lock lock(mutex);
        // The second condition is needed at the end, when too few answers are left to reach the
        // threshold.
        changed.wait(lock, [&] { return answered >= threshold || finished == kWorkers; });
        if (finished == kWorkers) break;
      }
      // Runs without the mutex, so workers can meet the failure meanwhile. The generation goes up
      // only once the service is back, so nobody who waits is sent off too early.
      trov.restart();
      ++kills;
      std::lock_guard lock(mutex);
      ++generation;
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    killsOver = true;
    changed.notify_all();
  }
  trov.restart();  // and once more after the last answer

  // Makes sure the test did kill. A file without trouble takes at least four answers (begin,
  // chunk, finish, status), so 1,000 files give about 4,000, and gaps of at most 700 leave room
  // for five kills.
  EXPECT_GE(kills, 5);
  EXPECT_EQ(broken, std::vector<std::string>{});
  ServiceClient api(trov.baseURL(), trov.token());
  int listed = 0;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(done[i]) << i;
    const std::string path = "Jobs/f" + std::to_string(i) + ".bin";
    auto item = api.get("api/item?path=" + path);
    if (item.status == 200 && item.json()["sha256"] == sha256Hex(contents[i]) &&
        readFile(data.path() / "files" / path) == contents[i])
      ++listed;
    else
      ADD_FAILURE() << path << " is not listed with its bytes: " << item.body;
  }
  EXPECT_EQ(listed, kFiles);
  std::printf("%d files landed and checked across %d kills of the service\n", listed, kills);
}

// A service from before the database kept everything in state.json; the
// first start carries it over and sets the file aside.
TEST(DurabilityTests, AnOldStateFileIsCarriedOverOnceAndSetAside) {
  TempDir data;
  const std::string old = "old", half = "half!";
  // Every entry here is looked for further down. The counters stand just past the highest numbers
  // used: id 8 is in the bin and the last change is 3. The open upload has 5 bytes in chunks of 4,
  // so chunk 1 is a single byte.
  json state = {
      {"next_id", 9},
      {"next_seq", 4},
      {"next_bin", 2},
      {"next_share", 1},
      {"next_ingest", 1},
      {"next_diagnostics", 1},
      {"items",
       {{{"id", 1},
         {"path", ""},
         {"is_dir", true},
         {"size", 0},
         {"mtime", 1.0},
         {"sha256", ""},
         {"tags", json::array()}},
        {{"id", 2},
         {"path", "Jobs"},
         {"is_dir", true},
         {"size", 0},
         {"mtime", 1.0},
         {"sha256", ""},
         {"tags", json::array()}},
        {{"id", 5},
         {"path", "Archive"},
         {"is_dir", true},
         {"size", 0},
         {"mtime", 1.0},
         {"sha256", ""},
         {"tags", json::array()},
         {"area", "archive"}},
        {{"id", 7},
         {"path", "Jobs/old.txt"},
         {"is_dir", false},
         {"size", 3},
         {"mtime", 1.5},
         {"sha256", sha256Hex(old)},
         {"tags", {"Final"}}}}},
      {"uploads",
       {{{"id", "abc"},
         {"path", "Jobs/half.bin"},
         {"size", 5},
         {"sha256", sha256Hex(half)},
         {"mtime", 2.0},
         {"replace", false},
         {"chunk_size", 4},
         {"state", "open"},
         {"error", ""}}}},
      {"devices",
       {{{"token_hash", sha256Hex("trov_old")}, {"device_name", "Old Mac"}, {"revoked", false}}}},
      {"bin",
       {{{"id", 8},
         {"original_path", "Jobs/gone.txt"},
         {"bin_folder", "1"},
         {"is_dir", false},
         {"size", 1},
         {"sha256", ""},
         {"deleted_by", "Old Mac"}}}},
      {"changes",
       {{{"seq", 1}, {"id", 7}, {"path", "Jobs/old.txt"}, {"gone", false}},
        {{"seq", 3}, {"id", 8}, {"path", "Jobs/gone.txt"}, {"gone", true}}}},
      {"shares", json::array()},
      {"jobs_applied", json::object()},
      {"tags", {"Final"}},
      {"ingests", json::object()}};
  writeFileAtomically(data.path() / "state.json", state.dump(), 0600);
  // The old layout kept each chunk in a file named by its index; only chunk 0 is there.
  std::filesystem::create_directories(data.path() / "uploads" / "abc");
  writeFileAtomically(data.path() / "uploads" / "abc" / "0", half.substr(0, 4), 0600);

  auto open = [&] {
    service::ServiceStore::Options options;
    options.dataFolder = data.path();
    return std::make_unique<service::ServiceStore>(options);
  };
  auto store = open();
  EXPECT_FALSE(std::filesystem::exists(data.path() / "state.json"));
  EXPECT_TRUE(std::filesystem::exists(data.path() / "state.json.carried-over"));
  EXPECT_EQ(store->itemAt("Jobs/old.txt")["id"], 7);
  // The old state names no parent; 2 is the id of "Jobs", found from the path.
  EXPECT_EQ(store->itemAt("Jobs/old.txt")["parent"], 2);
  EXPECT_EQ(store->deviceForToken("trov_old")->deviceName, "Old Mac");
  EXPECT_EQ(store->binned("Jobs/gone.txt")["id"], 8);
  EXPECT_EQ(store->folders("")["folders"],
            json::parse(R"([{"area":"archive","name":"Archive"},"Jobs"])"));
  // Read from the start, the two old changes split into one changed item and one gone id, and the
  // cursor is the number of the last change.
  auto feed = store->changes(0, 100, "0");
  EXPECT_EQ(feed["changed"].size(), 1u);
  EXPECT_EQ(feed["gone"], json::array({8}));
  EXPECT_EQ(feed["cursor"], "3");
  // The open upload goes on from the chunk it held.
  int status = 0;
  auto resumed = store->beginUpload({.path = "Jobs/half.bin",
                                     .size = 5,
                                     .sha256 = sha256Hex(half),
                                     .mtime = 2.0,
                                     .ingestId = {},
                                     .source = {}},
                                    std::nullopt, status);
  EXPECT_EQ(resumed["upload_id"], "abc");
  EXPECT_EQ(resumed["have"], json::array({0}));
  // The old chunk file has become the start of one file for the whole upload.
  EXPECT_EQ(readFile(data.path() / "uploads" / "abc" / "bytes"), half.substr(0, 4));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "uploads" / "abc" / "0"));
  // Numbers go on where they stopped.
  store->createFolder("Jobs/new", status);
  EXPECT_EQ(store->itemAt("Jobs/new")["id"], 9);

  // Once only: a state file seen again is set aside, not read.
  store.reset();
  state["items"].push_back({{"id", 20},
                            {"path", "Jobs/late.txt"},
                            {"is_dir", false},
                            {"size", 0},
                            {"mtime", 1.0},
                            {"sha256", ""},
                            {"tags", json::array()}});
  writeFileAtomically(data.path() / "state.json", state.dump(), 0600);
  store = open();
  EXPECT_FALSE(std::filesystem::exists(data.path() / "state.json"));
  EXPECT_THROW(store->itemAt("Jobs/late.txt"), service::ServiceError);
  // The folder made after the carry-over is still there, so the old state did not replace the
  // newer one.
  EXPECT_EQ(store->itemAt("Jobs/new")["id"], 9);
}

}  // namespace
}  // namespace trov::test
