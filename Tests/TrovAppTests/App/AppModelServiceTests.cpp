// The model against the local trov service: the real client and engine, on
// a queue of its own as in the programs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ModelRig.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovCore/Model/QueueStore.hpp"

using namespace trov;

namespace {

// A job left in the saved queue by an earlier run: one file, still queued.
TransferJob savedJob(const std::filesystem::path& file, std::int64_t size) {
  struct stat info {};
  stat(file.c_str(), &info);
  const Uuid entry = Uuid::random();
  TransferJob job{.id = Uuid::random(), .title = "Shoot", .destination = "Jobs/Shoot"};
  job.entries.push_back(TransferEntry{.id = entry,
                                      .localPath = file.string(),
                                      .name = file.filename().string(),
                                      .fileCount = 1,
                                      .totalBytes = size});
  job.items.push_back(TransferItem{Uuid::random(), entry, file.string(), file.filename().string(),
                                   size, static_cast<double>(info.st_mtim.tv_sec)});
  return job;
}

}  // namespace

TEST(AppModelService, StartsSignedInChecksTheServiceAndSendsTheSavedQueue) {
  test::LocalTrovService trov;
  test::ModelRig rig;  // its fakes and folders; the queue, client and engine are real here
  const std::string bytes(300'000, 'x');
  const auto file = rig.home.write("Shoot/clip.mov", bytes);
  rig.bundle.install();
  QueueStore(QueueStore::defaultURL(Folders::under(rig.home.path())))
      .save(savedJob(file, static_cast<std::int64_t>(bytes.size())));

  rig.network.set(PathStatus::satisfied);
  rig.process.environment = {{"TROV_SERVER", trov.baseURL()}, {"TROV_TOKEN", trov.token()}};
  ThreadMainQueue queue;
  AppEnv real = rig.realEnv(queue);
  std::unique_ptr<AppModel> model;
  test::onQueue(queue, [&] {
    model = std::make_unique<AppModel>(real);
    return true;
  });

  const auto logged = [&](const std::string& line) {
    const auto lines = rig.logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(logged("Trov started (server " + trov.baseURL() + ")"));
  ASSERT_TRUE(test::eventually(
      [&] { return test::onQueue(queue, [&] { return model->serverCheck.get().has_value(); }); }));
  const auto check = test::onQueue(queue, [&] { return *model->serverCheck.get(); });
  ASSERT_TRUE(check.who) << check.problem.value_or("");
  EXPECT_EQ(check.who->email, "sam@example.com");
  EXPECT_EQ(test::onQueue(queue, [&] { return model->settings().clientName; }), "Example Films");

  ASSERT_TRUE(test::eventually([&] { return logged("Landed and checked: Jobs/Shoot/clip.mov"); }))
      << "log:\n"
      << [&] {
           std::string all;
           for (const auto& line : rig.logLines()) all += line + "\n";
           return all;
         }();
  EXPECT_EQ(trov.fileBytes("Jobs/Shoot/clip.mov"), bytes);

  test::onQueue(queue, [&] {
    model.reset();
    return true;
  });
}
