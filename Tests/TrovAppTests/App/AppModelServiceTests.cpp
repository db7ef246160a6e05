// The model against the local trov service: the real client and engine, on
// a queue of its own as in the programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ModelRig.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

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

// Six uploads refused at once with the trov's own code: one refusal, so one
// second question, and at most one sign-out or one going-on.
TEST(AppModelService, SixUploadsRefusedAtOnceAreAskedAboutOnce) {
  const nlohmann::json refusal = {{"error", "The trov no longer accepts this device."},
                                  {"code", "TROV-4100"},
                                  {"sign_out", true}};
  for (const bool refusedAgain : {false, true}) {
    SCOPED_TRACE(refusedAgain ? "the second question refused too" : "the second question answered");
    test::LocalTrovService trov;
    test::ModelRig rig;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 6; ++i)
      files.push_back(rig.home.write("Six/f" + std::to_string(i) + ".txt",
                                     std::string(1000, static_cast<char>('a' + i))));
    rig.signInTo(trov.baseURL(), trov.token());
    ThreadMainQueue queue;
    AppEnv real = rig.realEnv(queue);
    std::unique_ptr<AppModel> model;
    onQueue(queue, [&] {
      model = std::make_unique<AppModel>(real);
      return true;
    });
    ASSERT_TRUE(test::eventually(
        [&] { return onQueue(queue, [&] { return model->serverCheck.get().has_value(); }); }));

    // Six files, held by the person while they are listed.
    bool added = false;
    onQueue(queue, [&] {
      model->engine().ensureJob("Six", "Jobs/Six", "Example Films");
      model->engine().pause();
      model->engine().add(files, [&](std::int64_t) { added = true; });
      return true;
    });
    ASSERT_TRUE(test::eventually([&] { return onQueue(queue, [&] { return added; }); }));
    trov.addFault(nlohmann::json{
        {"method", "POST"},
        {"path", "/api/upload/begin"},
        {"status", 401},
        {"body", refusal},
        {"times", 6}}.dump());
    if (refusedAgain)
      trov.addFault(nlohmann::json{
          {"method", "GET"},
          {"path", "/api/whoami"},
          {"status", 401},
          {"body", refusal},
          {"times",
           100}}.dump());
    trov.service().clearRequests();

    // All six start together, and the main queue waits until the trov has
    // refused every one: the six refusals reach the model at once.
    const bool allRefused = onQueue(queue, [&] {
      model->engine().maxConcurrentFiles = 6;
      model->engine().resume();
      return test::eventually([&] { return trov.faults().front().fired == 6; });
    });
    ASSERT_TRUE(allRefused);

    const auto count = [&](const std::string& line) {
      const auto lines = rig.logLines();
      return std::count(lines.begin(), lines.end(), line);
    };
    const std::string signedOut = "Signed out by the trov: The trov no longer accepts this device.";
    const std::string answered =
        "The trov refused this computer on the upload queue, then answered over its own address; "
        "staying signed in";
    if (refusedAgain) {
      ASSERT_TRUE(test::eventually([&] { return count(signedOut) > 0; }));
    } else {
      ASSERT_TRUE(test::eventually([&] {
        return onQueue(queue, [&] { return model->engine().overall.get().filesVerified == 6; });
      }));
    }
    // Every refusal handled: nothing moves, and what they queued has run.
    ASSERT_TRUE(test::eventually([&] {
      return onQueue(queue, [&] { return model->engine().activeItemIDs.get().empty(); });
    }));
    for (int turn = 0; turn < 3; ++turn) onQueue(queue, [] { return true; });

    const auto requests = trov.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.path == "/api/whoami"; }),
              1)
        << "second questions";
    const auto posted = [&](const std::string& title) {
      return onQueue(queue, [&] {
        return std::count_if(rig.notifier.posted.begin(), rig.notifier.posted.end(),
                             [&](const UserNotification& n) { return n.title == title; });
      });
    };
    EXPECT_EQ(count(signedOut), refusedAgain ? 1 : 0);
    EXPECT_EQ(posted("Trov is signed out"), refusedAgain ? 1 : 0);
    EXPECT_EQ(onQueue(queue, [&] { return rig.windows.settingsOpened; }), refusedAgain ? 1 : 0);
    EXPECT_EQ(count(answered), refusedAgain ? 0 : 1);
    EXPECT_EQ(count("The trov is taking this computer again; the queue is sending"),
              refusedAgain ? 0 : 1);
    EXPECT_EQ(posted("Trov is sending again"), refusedAgain ? 0 : 1);

    onQueue(queue, [&] {
      model.reset();
      return true;
    });
  }
}

// Started while the trov does not answer, the panel says so; once the
// service answers again, the check tried again on the engine's back-off
// clears it within seconds, with no wake and no window opened meanwhile.
TEST(AppModelService, CannotReachTheTrovClearsOnceTheServiceAnswersAgain) {
  test::LocalTrovService trov;
  trov.stop();
  test::ModelRig rig;
  rig.signInTo(trov.baseURL(), trov.token());
  ThreadMainQueue queue;
  AppEnv real = rig.realEnv(queue);
  std::unique_ptr<AppModel> model;
  std::unique_ptr<MenuBarPanelModel> panel;
  onQueue(queue, [&] {
    model = std::make_unique<AppModel>(real);
    panel = std::make_unique<MenuBarPanelModel>(menuBarPanelPorts(*model));
    return true;
  });
  const auto stateLine = [&] {
    return onQueue(queue, [&] { return panel->panel.get().stateLine; });
  };
  ASSERT_TRUE(test::eventually([&] { return stateLine() == "Cannot reach the trov"; }))
      << stateLine();

  trov.start();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return stateLine() != "Cannot reach the trov"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const auto check = onQueue(queue, [&] { return *model->serverCheck.get(); });
  ASSERT_TRUE(check.who) << check.problem.value_or("");
  EXPECT_EQ(check.who->email, "sam@example.com");
  // One failure line, however often the check was tried while it failed.
  const auto lines = rig.logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("The connection check failed (");
                          }),
            1);

  onQueue(queue, [&] {
    panel.reset();
    model.reset();
    return true;
  });
}
