#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "ServiceClient.hpp"
#include "ServiceStore.hpp"
#include "Support/SmallFileSystem.hpp"
#include "SyncedFile.hpp"

namespace trov::test {
namespace {

using nlohmann::json;
using service::sha256Hex;

json beginBody(const std::string& path, const std::string& bytes, double mtime = 1700000000.25) {
  return {{"path", path}, {"size", bytes.size()}, {"sha256", sha256Hex(bytes)}, {"mtime", mtime}};
}

// Sends every chunk not in `have` and finishes; returns the final status.
json sendAndFinish(ServiceClient& api, LocalTrovService& trov, const json& start,
                   const std::string& bytes) {
  std::string id = start["upload_id"];
  std::int64_t chunk = start["chunk_size"];
  auto have = start["have"].get<std::vector<std::int64_t>>();
  for (std::int64_t i = 0; i * chunk < static_cast<std::int64_t>(bytes.size()); ++i) {
    if (std::find(have.begin(), have.end(), i) != have.end()) continue;
    auto put =
        api.put("api/upload/" + id + "/" + std::to_string(i),
                bytes.substr(static_cast<std::size_t>(i * chunk), static_cast<std::size_t>(chunk)));
    EXPECT_EQ(put.status, 200) << put.body;
  }
  auto finish = api.post("api/upload/" + id + "/finish");
  EXPECT_EQ(finish.status, 200) << finish.body;
  trov.waitForChecks();
  auto status = api.get("api/upload/" + id);
  EXPECT_EQ(status.status, 200);
  return status.json();
}

TEST(UploadTests, TheHelperHashIsSha256) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UploadTests, AFileLandsThroughBeginChunksFinishAndStatus) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string bytes = pattern(200'000);  // four chunks of 64 KiB, the last short
  auto begin = api.post("api/upload/begin", beginBody("Jobs/2024/cut.mov", bytes));
  ASSERT_EQ(begin.status, 200) << begin.body;
  auto start = begin.json();
  EXPECT_EQ(start["chunk_size"], 64 * 1024);
  EXPECT_EQ(start["have"], json::array());
  EXPECT_FALSE(start.contains("chunk_url"));

  auto status = sendAndFinish(api, trov, start, bytes);
  EXPECT_EQ(status["state"], "done");
  EXPECT_EQ(status["received"], bytes.size());
  EXPECT_EQ(status["total"], bytes.size());
  EXPECT_FALSE(status.contains("error"));

  auto landed = trov.fileBytes("Jobs/2024/cut.mov");
  ASSERT_TRUE(landed);
  EXPECT_EQ(sha256Hex(*landed), sha256Hex(bytes));
  struct stat st {};
  ASSERT_EQ(::stat((trov.filesFolder() / "Jobs/2024/cut.mov").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);

  auto item = api.get("api/item?path=Jobs/2024/cut.mov").json();
  EXPECT_EQ(item["size"], bytes.size());
  EXPECT_EQ(item["sha256"], sha256Hex(bytes));
  EXPECT_EQ(item["mtime"], 1700000000.25);
  EXPECT_EQ(item["name"], "cut.mov");
  EXPECT_EQ(item["is_dir"], false);
  // The folder on the way was made, and the file can be fetched back.
  EXPECT_EQ(api.get("api/item?path=Jobs/2024").json()["is_dir"], true);
  EXPECT_EQ(api.get("api/file/" + std::to_string(item["id"].get<std::int64_t>())).body, bytes);
}

TEST(UploadTests, BytesThatDoNotMatchTheAnnouncedHashEndFailed) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string announced = pattern(100'000, 1);
  std::string sent = pattern(100'000, 2);
  auto start = api.post("api/upload/begin", beginBody("Jobs/bad.bin", announced)).json();
  auto status = sendAndFinish(api, trov, start, sent);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "The file that landed does not match its SHA-256.");
  EXPECT_FALSE(trov.fileBytes("Jobs/bad.bin"));
  EXPECT_EQ(api.get("api/item?path=Jobs/bad.bin").status, 404);
}

// The status answer waits a little for a check under way, so a small
// file's first status after its finish already says how the check ended.
TEST(UploadTests, TheFirstStatusAfterAFinishHasTheQuickCheckAnswer) {
  LocalTrovService trov;
  ServiceClient api(trov);
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches ? "matching bytes" : "other bytes");
    const std::string announced = pattern(3'000, 1);
    const std::string path = matches ? "Jobs/good.bin" : "Jobs/bad.bin";
    auto start = api.post("api/upload/begin", beginBody(path, announced)).json();
    const std::string id = start["upload_id"];
    ASSERT_EQ(api.put("api/upload/" + id + "/0", matches ? announced : pattern(3'000, 2)).status,
              200);
    ASSERT_EQ(api.post("api/upload/" + id + "/finish").status, 200);
    EXPECT_EQ(api.get("api/upload/" + id).json()["state"], matches ? "done" : "failed");
  }
}

TEST(UploadTests, AnEmptyFileHasNoChunksAndStillLands) {
  LocalTrovService trov;
  ServiceClient api(trov);
  auto start = api.post("api/upload/begin", beginBody("Jobs/empty.txt", "")).json();
  EXPECT_EQ(sendAndFinish(api, trov, start, "")["state"], "done");
  EXPECT_EQ(trov.fileBytes("Jobs/empty.txt"), "");
}

TEST(UploadTests, BeginSaysExistsConflictOrStartAndResumesAnOpenUpload) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string first = pattern(70'000, 1);
  sendAndFinish(api, trov, api.post("api/upload/begin", beginBody("Jobs/a.bin", first)).json(),
                first);

  // The same file again: exists.
  auto again = api.post("api/upload/begin", beginBody("Jobs/a.bin", first, 5));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json(), json({{"exists", true}}));

  // A different file without replace: a conflict naming what is there.
  std::string second = pattern(150'000, 2);
  auto conflict = api.post("api/upload/begin", beginBody("Jobs/a.bin", second));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["size"], 70'000);
  EXPECT_EQ(conflict.json()["mtime"], 1700000000.25);
  EXPECT_EQ(conflict.json()["conflict"], true);

  // With replace it starts; after one chunk a second begin reuses the
  // upload and says which chunk it holds.
  auto body = beginBody("Jobs/a.bin", second);
  body["replace"] = true;
  auto start = api.post("api/upload/begin", body).json();
  std::string id = start["upload_id"];
  EXPECT_EQ(api.put("api/upload/" + id + "/1", second.substr(65536, 65536)).status, 200);
  auto resumed = api.post("api/upload/begin", body).json();
  EXPECT_EQ(resumed["upload_id"], id);
  EXPECT_EQ(resumed["have"], json::array({1}));
  EXPECT_EQ(sendAndFinish(api, trov, resumed, second)["state"], "done");
  EXPECT_EQ(trov.fileBytes("Jobs/a.bin"), second);
  // Replacing keeps the item's id.
  auto item = api.get("api/item?path=Jobs/a.bin").json();
  EXPECT_EQ(item["sha256"], sha256Hex(second));

  // A folder in the way is a conflict too.
  EXPECT_EQ(api.post("api/upload/begin", beginBody("Jobs", first)).status, 409);
  EXPECT_EQ(api.post("api/upload/begin", beginBody("Jobs/a.bin/inner", first)).status, 409);
}

TEST(UploadTests, ChunksAndFinishAreRefusedWhenTheyDoNotFit) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string bytes = pattern(100'000);
  auto start = api.post("api/upload/begin", beginBody("Jobs/c.bin", bytes)).json();
  std::string id = start["upload_id"];
  struct Case {
    std::string path;
    std::string bytes;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"api/upload/" + id + "/0", bytes.substr(0, 1000), 400},  // not its planned length
           {"api/upload/" + id + "/1", bytes.substr(65536), 200},    // the short last chunk
           {"api/upload/" + id + "/2", "x", 400},                    // no such chunk
           {"api/upload/" + id + "/-1", "x", 400},
           {"api/upload/" + id + "/one", "x", 400},
           {"api/upload/nope/0", "x", 404},
       }) {
    auto answer = api.put(c.path, c.bytes);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.body;
    if (answer.status != 200) {
      EXPECT_TRUE(answer.json().contains("error"));
    }
  }
  // A chunk sent to the service's own address needs the token.
  EXPECT_EQ(api.put("api/upload/" + id + "/0", bytes.substr(0, 65536), false).status, 401);
  // Finishing with a chunk missing: 409, so the client begins again.
  EXPECT_EQ(api.post("api/upload/" + id + "/finish").status, 409);
  EXPECT_EQ(api.get("api/upload/" + id).json()["received"], bytes.size() - 65536);
  // Cancel forgets it; after that the upload is gone everywhere.
  EXPECT_EQ(api.del("api/upload/" + id).status, 200);
  EXPECT_EQ(api.del("api/upload/" + id).status, 404);
  EXPECT_EQ(api.get("api/upload/" + id).status, 404);
  EXPECT_EQ(api.post("api/upload/" + id + "/finish").status, 404);
}

TEST(UploadTests, AFullDiskIsAFullTrovForChunksAndForTheCheck) {
  LocalTrovService trov;
  ServiceClient api(trov);
  const std::string full = "The trov is full: there is no room for this file.";
  {
    auto disk = SmallFileSystem::mountOn(trov.dataFolder() / "uploads", 256 * 1024);
    if (!disk) GTEST_SKIP() << SmallFileSystem::whyNot();
    std::string bytes = pattern(100'000);
    auto start = api.post("api/upload/begin", beginBody("Jobs/c.bin", bytes)).json();
    const std::string chunk = "api/upload/" + start["upload_id"].get<std::string>() + "/0";
    disk->fill();
    auto refused = api.put(chunk, bytes.substr(0, 65536));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json()["error"], full);
    disk->release();
    EXPECT_EQ(api.put(chunk, bytes.substr(0, 65536)).status, 200);
  }
  // Putting the chunks together finds no room: the check fails and says why.
  auto disk = SmallFileSystem::mountOn(trov.dataFolder() / "tmp", 64 * 1024);
  ASSERT_TRUE(disk) << SmallFileSystem::whyNot();
  std::string bytes = pattern(200'000, 7);
  auto start = api.post("api/upload/begin", beginBody("Jobs/d.bin", bytes)).json();
  EXPECT_EQ(sendAndFinish(api, trov, start, bytes)["error"], full);
  EXPECT_FALSE(trov.fileBytes("Jobs/d.bin"));
}

// The service's own disk fills while it checks an upload: the landing and
// even the failure cannot be written. The status says the disk is full,
// never "checking"; what the landing replaced is still there; and a start
// with room checks the upload again and lands it whole.
TEST(UploadTests, AFullDiskDuringACheckEndsItFailedAndAStartWithRoomLandsIt) {
  auto disk = SmallFileSystem::mount(4 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << SmallFileSystem::whyNot();
  const std::string full = "The trov is full: there is no room for this file.";
  std::atomic<bool> fillAtLanding{false};
  std::unique_ptr<service::TrovService> trov;
  auto start = [&] {
    service::TrovService::Options o;
    o.dataFolder = disk->path() / "data";
    o.chunkSize = 64 * 1024;
    o.beforeLanding = [&](const std::string&) {
      if (fillAtLanding.exchange(false)) disk->fill();
    };
    trov.reset();
    trov = std::make_unique<service::TrovService>(o);
    trov->start();
  };
  start();
  const std::string token = trov->store().issueToken("Test Mac");
  auto send = [&](const std::string& path, const std::string& bytes, bool replace) {
    json body = beginBody(path, bytes);
    if (replace) body["replace"] = true;
    auto id = ServiceClient(trov->baseURL(), token).upload(body, bytes);
    EXPECT_TRUE(id) << path;
    return id.value_or("");
  };
  // Each status asked waits up to half a second for the check.
  auto settled = [&](const std::string& id) {
    ServiceClient api(trov->baseURL(), token);
    json status;
    for (int i = 0; i < 120; ++i) {
      status = api.get("api/upload/" + id).json();
      if (status["state"] != "checking") break;
    }
    return status;
  };
  // Hashes, so that a failure does not print the bytes.
  auto onDisk = [&](const std::filesystem::path& file) {
    return sha256Hex(readFile(file).value_or("(none)"));
  };
  auto listed = [&](const std::string& path) {
    return ServiceClient(trov->baseURL(), token).get("api/item?path=" + path);
  };
  const auto landed = disk->path() / "data" / "files" / "Jobs" / "cut.bin";

  const std::string first = pattern(150'000, 1), second = pattern(200'000, 2);
  ASSERT_EQ(settled(send("Jobs/cut.bin", first, false))["state"], "done");
  fillAtLanding = true;
  const std::string id = send("Jobs/cut.bin", second, true);
  json status = settled(id);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], full);
  EXPECT_EQ(status["received"], 0);
  EXPECT_EQ(settled(id)["state"], "failed");  // asked again, still full
  EXPECT_EQ(ServiceClient(trov->baseURL(), token).get("api/whoami").status, 200);
  // The file it was to replace is as its record says.
  EXPECT_EQ(onDisk(landed), sha256Hex(first));
  EXPECT_EQ(listed("Jobs/cut.bin").json()["sha256"], sha256Hex(first));

  // Stopped while the disk is still full, started with room.
  trov.reset();
  disk->release();
  start();
  EXPECT_EQ(settled(id)["state"], "done");
  EXPECT_EQ(onDisk(landed), sha256Hex(second));
  EXPECT_EQ(listed("Jobs/cut.bin").json()["sha256"], sha256Hex(second));

  // Room comes back while the service runs: the failure is written then,
  // and stays what it was after a start.
  fillAtLanding = true;
  const std::string later = send("Jobs/later.bin", pattern(100'000, 3), false);
  EXPECT_EQ(settled(later)["error"], full);
  disk->release();
  EXPECT_EQ(settled(later)["state"], "failed");
  trov.reset();
  start();
  status = settled(later);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], full);
  EXPECT_EQ(listed("Jobs/later.bin").status, 404);
  EXPECT_FALSE(std::filesystem::exists(disk->path() / "data" / "uploads" / later));
  trov.reset();
}

TEST(UploadTests, PathsNeverLeaveTheStorageFolder) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string bytes = "x";
  for (std::string bad :
       std::vector<std::string>{"../escape", "/etc/passwd", "Jobs/../../escape", "Jobs//x",
                                "Jobs/./x", std::string("Jobs/a\0b", 8), "Jobs/", "", ".."}) {
    EXPECT_EQ(api.post("api/upload/begin", beginBody(bad, bytes)).status, 400) << bad;
    EXPECT_EQ(api.post("api/folders", json{{"path", bad}}).status, 400) << bad;
  }
  EXPECT_EQ(api.get("api/item?path=..%2Fescape").status, 400);
  EXPECT_EQ(api.post("api/files/rename", json{{"path", "Jobs"}, {"new_name", "../up"}}).status,
            400);
  EXPECT_EQ(api.post("api/files/move", json{{"path", "Jobs"}, {"to_folder", ".."}}).status, 400);
  EXPECT_FALSE(std::filesystem::exists(trov.dataFolder().parent_path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(trov.dataFolder() / "escape"));
}

TEST(UploadTests, StateSurvivesARestartOfTheService) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string landed = pattern(10'000, 3);
  sendAndFinish(api, trov, api.post("api/upload/begin", beginBody("Jobs/kept.bin", landed)).json(),
                landed);
  std::string open = pattern(140'000, 4);
  auto start = api.post("api/upload/begin", beginBody("Jobs/open.bin", open)).json();
  std::string id = start["upload_id"];
  ASSERT_EQ(api.put("api/upload/" + id + "/0", open.substr(0, 65536)).status, 200);

  trov.restart();

  ServiceClient after(trov);
  EXPECT_EQ(after.get("api/whoami").status, 200);  // the token still counts
  EXPECT_EQ(after.get("api/item?path=Jobs/kept.bin").json()["sha256"], sha256Hex(landed));
  auto resumed = after.post("api/upload/begin", beginBody("Jobs/open.bin", open)).json();
  EXPECT_EQ(resumed["upload_id"], id);
  EXPECT_EQ(resumed["have"], json::array({0}));
  EXPECT_EQ(sendAndFinish(after, trov, resumed, open)["state"], "done");
}

TEST(UploadTests, ARestartClearsTheChunksOfUploadsAlreadySettled) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string landed = pattern(10'000, 3);
  auto first = api.post("api/upload/begin", beginBody("Jobs/kept.bin", landed)).json();
  sendAndFinish(api, trov, first, landed);
  std::string open = pattern(140'000, 4);
  auto start = api.post("api/upload/begin", beginBody("Jobs/open.bin", open)).json();
  ASSERT_EQ(
      api.put("api/upload/" + start["upload_id"].get<std::string>() + "/0", open.substr(0, 65536))
          .status,
      200);
  // What a stop between the landing's commit and its clean-up leaves.
  const auto uploads = trov.dataFolder() / "uploads";
  const auto settled = uploads / first["upload_id"].get<std::string>();
  std::filesystem::create_directories(settled);
  { std::ofstream(settled / "0") << landed; }

  trov.restart();

  EXPECT_FALSE(std::filesystem::exists(settled));
  EXPECT_TRUE(std::filesystem::exists(uploads / start["upload_id"].get<std::string>() / "bytes"));
}

// Chunks are written in place into one file of the upload's bytes, which the
// check hashes and lands as it is: a chunk cut short must not count, and
// no chunk may change the bytes once the check has begun.
TEST(UploadTests, ChunksWrittenInPlaceLandWholeAndNoneChangesThemDuringTheCheck) {
  LocalTrovService trov;
  ServiceClient api(trov);
  auto& store = trov.store();
  std::string bytes = pattern(100'000, 5);
  auto start = api.post("api/upload/begin", beginBody("Jobs/placed.bin", bytes)).json();
  const std::string id = start["upload_id"];
  const std::string chunk0 = bytes.substr(0, 65536), chunk1 = bytes.substr(65536);
  auto writeSlot = [&](const service::ServiceStore::ChunkSlot& slot, const std::string& data) {
    service::SyncedFile out(slot.file, slot.offset);
    out.write(data.data(), data.size());
    return out.finish();
  };
  {
    // Chunk 0 first arrives cut short, with other bytes: written, never held.
    auto cut = store.chunkSlot(id, 0);
    ASSERT_TRUE(writeSlot(cut, std::string(30'000, 'x')));
  }
  EXPECT_EQ(api.get("api/upload/" + id).json()["received"], 0);
  ASSERT_EQ(api.put("api/upload/" + id + "/0", chunk0).status, 200);
  ASSERT_EQ(api.put("api/upload/" + id + "/1", chunk1).status, 200);

  // Chunk 1 sent again, still arriving as the finish is answered: the check
  // waits for it, and a chunk sent after the finish is refused.
  auto again = store.chunkSlot(id, 1);
  ASSERT_EQ(api.post("api/upload/" + id + "/finish").status, 200);
  EXPECT_EQ(api.get("api/upload/" + id).json()["state"], "checking");
  EXPECT_EQ(api.put("api/upload/" + id + "/0", chunk0).status, 409);
  ASSERT_TRUE(writeSlot(again, chunk1));
  EXPECT_THROW(store.commitChunk(id, 1, again), service::ServiceError);  // no longer open
  again = {};
  trov.waitForChecks();
  EXPECT_EQ(api.get("api/upload/" + id).json()["state"], "done");
  EXPECT_EQ(trov.fileBytes("Jobs/placed.bin"), bytes);
  EXPECT_FALSE(std::filesystem::exists(trov.dataFolder() / "uploads" / id));
}

// An upload forgotten while one of its chunks is being written takes the
// folder the chunk went into: the chunk is answered as the upload gone (which
// a client mends by beginning again), not as a failure to keep it.
TEST(UploadTests, AChunkOfAnUploadForgottenWhileItWasWrittenFindsItGone) {
  LocalTrovService trov;
  ServiceClient api(trov);
  auto& store = trov.store();
  const std::string bytes = pattern(1000, 7);
  const std::string id =
      api.post("api/upload/begin", beginBody("Jobs/forgotten.bin", bytes)).json()["upload_id"];
  auto slot = store.chunkSlot(id, 0);
  {
    service::SyncedFile out(slot.file, slot.offset);
    out.write(bytes.data(), bytes.size());
    ASSERT_TRUE(out.finish());
  }
  ASSERT_TRUE(store.forgetUpload(id));
  try {
    store.commitChunk(id, 0, slot);
    ADD_FAILURE() << "a chunk of a forgotten upload was kept";
  } catch (const service::ServiceError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST(UploadTests, TheServiceListensOnLoopbackOnly) {
  TempDir data;
  for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "example.com"}) {
    service::TrovService::Options o;
    o.dataFolder = data.path();
    o.host = host;
    EXPECT_THROW(service::TrovService{o}, std::invalid_argument) << host;
  }
  service::TrovService::Options o;
  o.dataFolder = data.path();
  service::TrovService loopback(o);
  EXPECT_GT(loopback.start(), 0);
  EXPECT_EQ(loopback.baseURL(), "http://127.0.0.1:" + std::to_string(loopback.port()) + "/");
}

}  // namespace
}  // namespace trov::test
