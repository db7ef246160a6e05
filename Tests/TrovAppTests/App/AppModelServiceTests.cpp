// The model against the local trov service: the real client and engine, on
// a queue of its own as in the programs.

#include <gtest/gtest.h>

#include "ModelRig.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"

using namespace trov;

using test::onQueue;

TEST(AppModelService, StartsSignedInChecksTheServiceAndSendsTheSavedQueue) {
  test::LocalTrovService trov;
  test::ModelRig rig;  // its fakes and folders; the queue, client and engine are real here
  const std::string bytes(300'000, 'x');
  const auto file = rig.home.write("Shoot/clip.mov", bytes);
  rig.bundle.install();
  rig.saveQueuedFile(file, "Jobs/Shoot");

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
