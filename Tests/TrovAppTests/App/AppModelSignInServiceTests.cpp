// Sign-in against the local trov service: the real client, its device
// sign-in and code claim, with real waits between polls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "ModelRig.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovCore/Model/Keychain.hpp"

using namespace trov;

namespace {

using SignInState = AppModel::SignInState;

// A signed-out model on its own queue, talking to the local service.
class ServiceSignIn {
 public:
  // The env member is built before this body runs, so it is given the process again once the
  // server address is in it. No token is set, which leaves the model signed out. The model is made
  // on the queue because all later work with it runs there.
  ServiceSignIn() {
    rig.process.environment = {{"TROV_SERVER", trov.baseURL()}};
    env.process = rig.process;
    rig.bundle.install();
    test::onQueue(queue, [&] {
      rig.model = std::make_unique<AppModel>(env);
      return true;
    });
  }
  // The model has to go on its own queue and while that queue still runs, so it is reset here and
  // not left to the destruction of the members.
  ~ServiceSignIn() {
    test::onQueue(queue, [&] {
      rig.model.reset();
      return true;
    });
  }

  // Runs the work on the model's queue, waits for it and hands back its result. The callers'
  // "return true" is there because a result is expected even when there is nothing to tell.
  template <class F>
  auto onModel(F work) {
    return test::onQueue(queue, [&] { return work(*rig.model); });
  }
  bool logged(const std::string& line) const {
    const auto lines = rig.logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Counts from the service's own record of requests. The count grows over the whole test and is
  // not reset by a new sign-in.
  int polls() const {
    const auto requests = trov.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.path.starts_with("/api/device/poll/");
    }));
  }
  // Starts a browser sign-in and answers the page it opens as `decide` says.
  SignInState browse(const std::function<void(const std::string& nonce)>& decide) {
    onModel([](AppModel& m) {
      m.session().signInWithBrowser();
      return true;
    });
    std::string page;
    EXPECT_TRUE(test::eventually([&] {
      // Read on the queue, where the model opens the page; an empty string means it is not open
      // yet.
      page = onModel([&](AppModel&) {
        return rig.workspace.opened.empty() ? std::string() : rig.workspace.opened.back();
      });
      return !page.empty();
    }));
    // Emptied so that the next sign-in waits for its own page and does not take this one.
    rig.workspace.opened.clear();
    EXPECT_TRUE(page.starts_with(trov.baseURL()) && page.find("/device/") != std::string::npos)
        << page;
    // The nonce is whatever follows the last slash of the page's address.
    decide(page.substr(page.rfind('/') + 1));
    // The waits between polls are real here, so the time allowed covers several of them.
    EXPECT_TRUE(test::eventually(
        [&] {
          return onModel([](AppModel& m) { return m.signIn.get() != SignInState::waiting(); });
        },
        std::chrono::seconds(30)));
    return onModel([](AppModel& m) { return m.signIn.get(); });
  }

  // The order matters: env is built from the rig and the queue, so it comes last, and members are
  // destroyed in reverse order.
  test::LocalTrovService trov;
  test::ModelRig rig;
  ThreadMainQueue queue;
  AppEnv env = rig.realEnv(queue);
};

}  // namespace

TEST(AppModelSignInService, ACodeFromThePortalSignsIn) {
  ServiceSignIn s;
  ASSERT_FALSE(s.onModel([](AppModel& m) { return m.isConnected(); }));

  // Nothing is sent for a code that cannot be one.
  s.onModel([](AppModel& m) {
    // Six characters once the space is dropped, so the complaint is there without a request being
    // made.
    m.session().connect("ABC 123");
    return true;
  });
  EXPECT_EQ(s.onModel([](AppModel& m) { return m.connectError.get(); }),
            "Codes are 8 letters and numbers.");

  // Typed as people do: lower case, with a dash.
  std::string code = s.trov.issueSignInCode();
  // Turns a code such as ABCD1234 into abcd-1234. The lambda takes an unsigned char because
  // tolower is undefined for negative values.
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  code.insert(4, "-");
  // Set on the model's queue and read on the test's thread, hence atomic.
  std::atomic<bool> done = false;
  s.onModel([&](AppModel& m) {
    m.session().connect(code, [&] { done = true; });
    return true;
  });
  ASSERT_TRUE(test::eventually([&] { return done.load(); }));
  EXPECT_EQ(s.onModel([](AppModel& m) { return m.connectError.get(); }), std::nullopt);
  EXPECT_TRUE(s.onModel([](AppModel& m) { return m.isConnected(); }));
  EXPECT_TRUE(s.logged("Connected as sam@example.com to Example Films"));
  // A sign-in checks the connection, so nothing the last check said stays.
  ASSERT_TRUE(test::eventually([&] {
    return s.onModel([](AppModel& m) {
      const auto& check = m.serverCheck.get();
      return check && check->who && check->who->email == "sam@example.com";
    });
  }));

  // One claim for two attempts: the malformed code never reached the service.
  const auto requests = s.trov.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path == "/api/device/claim"; }),
            1);
  // The keychain keeps a token the service takes.
  const auto token = Keychain(s.rig.secrets).read();
  ASSERT_TRUE(token);
  // A separate client that knows only the token read back from the keychain; its answer shows that
  // the stored token works by itself.
  auto client = httpServiceClients()(
      s.trov.baseURL(), [token] { return token; }, std::make_shared<LANRouter>(), "test");
  EXPECT_EQ(client->whoami({}).email, "sam@example.com");
}

TEST(AppModelSignInService, TheBrowserSignInEndsAsThePageIsAnswered) {
  ServiceSignIn s;

  // Told to slow down, then unreachable for a moment, then approved.
  s.trov.addFault(R"([{"method":"GET","path":"/api/device/poll/*","status":429},
                      {"method":"GET","path":"/api/device/poll/*","status":503}])");
  EXPECT_EQ(s.browse([&](const std::string& nonce) {
    ASSERT_TRUE(s.trov.store().decideSignIn(nonce, true));
  }),
            SignInState::idle());
  // One poll answered 429, one answered 503 and one approved. Neither of the first two ends the
  // sign-in.
  EXPECT_EQ(s.polls(), 3);
  EXPECT_TRUE(s.onModel([](AppModel& m) { return m.isConnected(); }));
  EXPECT_TRUE(Keychain(s.rig.secrets).read().has_value());
  EXPECT_TRUE(s.logged("Connected as sam@example.com to Example Films"));

  // The next sign-in has to begin signed out, or the check for a refused one would find the old
  // connection.
  s.onModel([](AppModel& m) {
    m.session().disconnect();
    return true;
  });
  s.trov.clearFaults();
  EXPECT_EQ(s.browse([&](const std::string& nonce) {
    ASSERT_TRUE(s.trov.store().decideSignIn(nonce, false));
  }),
            SignInState::refused());
  EXPECT_TRUE(s.logged("Browser sign-in refused"));
  EXPECT_FALSE(s.onModel([](AppModel& m) { return m.isConnected(); }));

  // No decision is made on the page this time; the 410 alone ends the sign-in as expired.
  s.trov.addFault(R"({"method":"GET","path":"/api/device/poll/*","status":410})");
  EXPECT_EQ(s.browse([](const std::string&) {}), SignInState::expired());
  EXPECT_TRUE(s.logged("Browser sign-in link expired"));

  // Cancelled from the callback, while the sign-in is still waiting. It ends as idle, just as an
  // approved one does, so the log line and isConnected tell the two apart.
  EXPECT_EQ(s.browse([&](const std::string&) {
    s.onModel([](AppModel& m) {
      m.session().cancelSignIn();
      return true;
    });
  }),
            SignInState::idle());
  EXPECT_TRUE(s.logged("Browser sign-in cancelled"));
  EXPECT_FALSE(s.onModel([](AppModel& m) { return m.isConnected(); }));
}
