/*
 * These tests check what the model makes of its surroundings when it starts: the service address,
 * the token, stored settings, command-line options and files handed over. Each one fills a
 * ModelRig first, because start() reads all of that, and then compares the model with what the rig
 * recorded. Delayed work runs only when a test advances the rig's queue, so debounces and the
 * six-second wait take no real time. The last test stands apart and uses real threads on the token
 * box.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "ModelRig.hpp"
#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

using namespace trov;
using namespace std::chrono_literals;

// The order is option, environment, stored address, built-in address. An empty or unusable value
// falls through to the next in some cases, but an option that is no URL is kept as the setting.
TEST(AppModelStartup, PicksTheServiceAddressAndSaysWhereItCameFrom) {
  const std::string builtIn(AppSettings::builtInServer);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> environment;
    std::optional<std::string> stored;
    std::string expected;
    // A stored address is reported as builtIn too; only the option and the environment have
    // sources of their own.
    ServerSource source;
    // Differs from `expected` in one case: "not a url" stays visible in the settings, while the
    // client is made with the built-in address.
    std::string client;  // the address the service client was made with
  };
  const Case cases[] = {
      {"nothing given", {}, {}, {}, builtIn, ServerSource::builtIn, builtIn},
      {"the stored address",
       {},
       {},
       "https://mine.example",
       "https://mine.example",
       ServerSource::builtIn,
       "https://mine.example"},
      {"a stored address that is no service",
       {},
       {},
       "ftp://mine.example",
       builtIn,
       ServerSource::builtIn,
       builtIn},
      {"the environment",
       {},
       "http://127.0.0.1:9/",
       "https://mine.example",
       "http://127.0.0.1:9/",
       ServerSource::environment,
       "http://127.0.0.1:9/"},
      {"an empty environment", {}, "", {}, builtIn, ServerSource::builtIn, builtIn},
      {"the option wins",
       {"--server", "https://a.example", "--server", "https://b.example"},
       "http://127.0.0.1:9/",
       {},
       "https://a.example",
       ServerSource::argument,
       "https://a.example"},
      {"a last --server is ignored",
       {"--server"},
       "http://127.0.0.1:9/",
       {},
       "http://127.0.0.1:9/",
       ServerSource::environment,
       "http://127.0.0.1:9/"},
      {"an option that is no URL",
       {"--server", "not a url"},
       {},
       {},
       "not a url",
       ServerSource::argument,
       builtIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ModelRig rig;
    // Appended, so whatever arguments the rig already holds stay in front. When --server is given
    // twice, the first value counts.
    rig.process.arguments.insert(rig.process.arguments.end(), c.args.begin(), c.args.end());
    if (c.environment) rig.process.environment["TROV_SERVER"] = *c.environment;
    if (c.stored) {
      auto settings = AppSettings::defaults("Desk");
      settings.serverURL = *c.stored;
      rig.storeSettings(settings);
    }
    // Storing the settings above may itself write, so the count is taken afterwards and compared
    // with the one after start-up.
    const int writes = rig.defaults.writes();
    auto& model = rig.start();
    EXPECT_EQ(model.settings().serverURL, c.expected);
    EXPECT_EQ(model.serverSource.get(), c.source);
    ASSERT_EQ(rig.clientURLs.size(), 1u);
    EXPECT_EQ(rig.clientURLs[0], c.client);
    EXPECT_EQ(rig.logLines().at(0), "Trov started (server " + c.expected + ")");
    EXPECT_EQ(rig.defaults.writes(), writes) << "start-up stores nothing by itself";
  }
}

TEST(AppModelStartup, TakesTheTokenFromTheEnvironmentTheKeychainOrTheSharedConnection) {
  // Missing and unreadable lead to different results. The shared connection is used only when the
  // keychain cannot be read; a missing item means signed out, even with a shared token lying
  // there.
  enum class Stored { found, missing, unreadable };
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    Stored keychain;
    bool shared;
    std::optional<std::string> token;
    // Not simply the opposite of having a token: with an unreadable keychain and nothing shared
    // there is no token, yet the sign-in sheet stays away.
    bool showConnect;
  };
  const Case cases[] = {
      {"environment over an empty keychain", "env-token", Stored::missing, false, "env-token",
       false},
      {"environment over the keychain", "env-token", Stored::found, false, "env-token", false},
      {"an empty environment counts as none", "", Stored::missing, false, std::nullopt, true},
      {"the keychain", {}, Stored::found, true, "kept-token", false},
      {"unreadable keychain, shared connection",
       {},
       Stored::unreadable,
       true,
       "shared-token",
       false},
      {"unreadable keychain, nothing shared", {}, Stored::unreadable, false, std::nullopt, false},
      {"nothing anywhere", {}, Stored::missing, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ModelRig rig;
    if (c.environment) rig.process.environment["TROV_TOKEN"] = *c.environment;
    // Written under the literal service name, since the bundle is not installed yet at this point.
    // The item has to be found both with an installed bundle and without one.
    if (c.keychain == Stored::found)
      rig.secrets.put("example.trov.mac", "device-token", "kept-token");
    // Makes the read fail the way a locked keychain does, instead of reporting that there is no
    // item.
    if (c.keychain == Stored::unreadable)
      rig.secrets.answer(MemorySecretStore::Op::copy, secretStatus::interactionNotAllowed);
    if (c.shared) {
      rig.bundle.install();
      SharedConnection connection;
      connection.server = "https://trov.example.com";
      connection.token = "shared-token";
      connection.clientName = "Acme";
      ASSERT_TRUE(SharedStore::write(connection, SharedStore::folder()));
    }
    auto& model = rig.start();
    EXPECT_EQ(model.tokenBox()->token(), c.token);
    EXPECT_EQ(model.isConnected(), c.token.has_value());
    EXPECT_EQ(model.showConnect.get(), c.showConnect);
    // An empty variable counts as none, so the expected value is the variable only when it holds
    // something.
    EXPECT_EQ(model.envToken(), c.environment && !c.environment->empty()
                                    ? c.environment
                                    : std::optional<std::string>());
    // The keychain is read whatever the environment says.
    EXPECT_EQ(model.tokenRead().kind() == Keychain::TokenRead::Kind::found,
              c.keychain == Stored::found);
    // The client asks the box for every request.
    rig.waitForCheck();
    EXPECT_EQ(rig.api->whoamiCalls.load(), c.token ? 1 : 0) << "a check only when signed in";
  }
}

TEST(AppModelStartup, MovesTheLegacyKeychainItemOnce) {
  test::ModelRig rig;
  // Only the older service name holds a token here, so whatever the model finds must have come
  // from there.
  rig.secrets.put("example.trov.transfer", "device-token", "old-token");
  auto& model = rig.start();
  EXPECT_EQ(model.tokenBox()->token(), "old-token");
  // The new item matters as much as the removal of the old one: without it, the next start would
  // find no token at all.
  EXPECT_EQ(rig.secrets.data("example.trov.mac", "device-token"), "old-token");
  EXPECT_FALSE(rig.secrets.data("example.trov.transfer", "device-token"));
}

TEST(AppModelStartup, CorrectsTheStoredSettingsInMemoryOnly) {
  struct Case {
    bool finderOn;
    // Only a Finder setting that the person chose is kept. With no choice recorded, or a recorded
    // false, a stored "off" becomes "on" in memory.
    std::optional<bool> chosen;
    bool expected;
  };
  for (const auto& c :
       {Case{false, std::nullopt, true}, Case{false, false, true}, Case{false, true, false}}) {
    test::ModelRig rig;
    auto settings = AppSettings::defaults("Desk");
    settings.finderOn = c.finderOn;
    settings.finderChosen = c.chosen;
    settings.limitOn = true;
    // 0.05 MB/s is 50,000 bytes per second, half of the 100,000 that the floor raises it to later
    // in this test.
    settings.limitMBps = 0.05;
    rig.storeSettings(settings);
    auto& model = rig.start();
    EXPECT_EQ(model.settings().finderOn, c.expected);
    // Every case stores false, so this shows that the correction was not written back.
    EXPECT_EQ(rig.storedSettings().finderOn, false);
    // The stored limit starts without the floor and without a log line…
    EXPECT_EQ(model.engine().limiter().bytesPerSecond(), 50'000);
    // The one line is the start message; applying the stored limit adds none.
    EXPECT_EQ(rig.logLines().size(), 1u);
    // …and any change of the settings applies it with the floor.
    model.changeSettings([](AppSettings& s) { s.email = "a@b.c"; });
    EXPECT_EQ(model.engine().limiter().bytesPerSecond(), 100'000);
    EXPECT_EQ(rig.logLines().back(), "Upload speed limited to 100 KB/s");
  }
}

TEST(AppModelStartup, ANegativeStoredLimitStartsWithNoLimit) {
  test::ModelRig rig;
  auto settings = AppSettings::defaults("Desk");
  settings.limitOn = true;
  // Would be -2,000,000 bytes per second if simply multiplied. The limiter must get 0 instead,
  // which means no limit.
  settings.limitMBps = -2;
  rig.storeSettings(settings);
  EXPECT_EQ(rig.start().engine().limiter().bytesPerSecond(), 0);
}

TEST(AppModelStartup, AppliesTheFinderOptionsAndTheDestination) {
  test::ModelRig rig;
  auto stored = AppSettings::defaults("Desk");
  stored.finderOn = false;
  // Marked as chosen, so the start-up correction leaves the stored "off" alone and only --finder
  // can turn it on.
  stored.finderChosen = true;
  stored.clientName = "Acme";
  rig.storeSettings(stored);
  // The empty entry in "a,,b" is dropped, leaving a and b. The folders count although --finder
  // comes after them.
  rig.process.arguments = {"Trov", "--finder-folders", "a,,b", "--to", "Jobs/2024", "--finder"};
  auto& model = rig.start();

  EXPECT_TRUE(model.settings().finderOn);
  EXPECT_EQ(model.settings().finderFolders, (std::vector<std::string>{"a", "b"}));
  // What the options changed is stored, unlike the start-up corrections, which stay in memory.
  EXPECT_EQ(rig.storedSettings(), model.settings());
  const auto& job = model.engine().job.get();
  ASSERT_TRUE(job);
  // The job is put together from two places: the client name comes from the stored settings, the
  // destination from --to.
  EXPECT_EQ(job->clientName, "Acme");
  EXPECT_EQ(job->destination, "Jobs/2024");
  // The switch, then the launch plan: each applied once; the folder change
  // made in the same start-up waits for its debounce.
  ASSERT_EQ(rig.finder->applied.size(), 2u);
  // Moves the clock past the debounce, which lets the folder change through as the third plan.
  rig.queue.advance(toDuration(1200ms));
  EXPECT_EQ(rig.finder->applied.size(), 3u);
  EXPECT_EQ(rig.finder->applied.back().connection, std::nullopt) << "not signed in";
}

// A start at login runs from the home folder: a path saved as given would
// point elsewhere then.
TEST(AppModelStartup, OffersTheAddedFilesByTheirWholePath) {
  test::ModelRig rig;
  const auto b = rig.home.write("files/B.txt", "b");
  const auto c = rig.home.write("c.txt", "c");
  // B.txt is given by its bare name and has to be resolved against this folder. The other path is
  // absolute already and stays as it is.
  rig.process.workingFolder = b.parent_path();
  // The last --add has no value after it and is ignored, so two files are offered, in the order
  // given.
  rig.process.arguments = {"Trov", "--add", "B.txt", "--add", c.string(), "--add"};
  auto& model = rig.start();
  rig.queue.runUntilIdle();
  ASSERT_TRUE(model.pendingDrop.get());
  EXPECT_EQ(model.pendingDrop.get()->urls, (std::vector<std::filesystem::path>{b, c}));
  EXPECT_EQ(model.pendingDrop.get()->source, DropSource::menu());
}

// On a first run the set-up is offered before the drop sheet of what was
// handed over at start: a sheet on screen stays until it is answered, so
// the drop waits for the offer. A set-up done already keeps no drop waiting.
TEST(AppModelStartup, OnAFirstRunTheSetUpIsOfferedBeforeTheDrop) {
  for (const bool setupDone : {false, true}) {
    SCOPED_TRACE(setupDone ? "set up before" : "first run");
    test::ModelRig rig;
    const auto b = rig.home.write("files/B.txt", "b");
    rig.process.arguments = {"Trov", "--add", b.string()};
    rig.bundle.install();
    rig.secrets.put(Keychain::service(), Keychain::account, "tok");
    AppSettings stored = AppSettings::defaults(std::nullopt);
    stored.setupDone = setupDone;
    rig.storeSettings(stored);
    auto& model = rig.start();
    // Holds how many set-up offers had been made when the drop first appeared, and stays empty
    // until then.
    std::optional<int> offersAtDrop;
    // start() may have set the drop already, before anyone could subscribe, so the present value
    // is looked at first.
    if (model.pendingDrop.get()) offersAtDrop = rig.permissions->setupOffers;
    auto watching = model.pendingDrop.subscribe([&](const std::optional<PendingDrop>& drop) {
      // Only the first appearance counts; later changes of the drop must not overwrite the number.
      if (drop && !offersAtDrop) offersAtDrop = rig.permissions->setupOffers;
    });
    rig.queue.runUntilIdle();
    // No time has passed yet: a finished set-up lets the drop through at once, while a first run
    // still holds it back.
    EXPECT_EQ(model.pendingDrop.get().has_value(), setupDone);
    // The set-up is offered six seconds after the start, and that releases the waiting drop.
    rig.queue.advance(toDuration(6s));
    rig.queue.runUntilIdle();
    ASSERT_TRUE(model.pendingDrop.get());
    EXPECT_EQ(model.pendingDrop.get()->urls, std::vector<std::filesystem::path>{b});
    EXPECT_EQ(offersAtDrop, setupDone ? 0 : 1);
  }
}

TEST(AppModelStartup, FinderFoldersWithoutTheFinderOptionChangeNothing) {
  test::ModelRig rig;
  rig.process.arguments = {"Trov", "--finder-folders", "a,b"};
  auto& model = rig.start();
  // Without --finder the folder list stays unset, not empty, and nothing is written to the
  // defaults.
  EXPECT_FALSE(model.settings().finderFolders);
  EXPECT_EQ(rig.defaults.writes(), 0);
}

TEST(AppModelStartup, WiresTheOwnedPartsToTheModel) {
  test::ModelRig rig;
  auto& model = rig.start();
  EXPECT_EQ(rig.updater->started, 1);
  EXPECT_EQ(rig.nodes->started, 1);
  EXPECT_EQ(rig.permissions->loginOffers, 1);
  EXPECT_EQ(rig.permissions->model.get(), &model);

  // The node browser writes straight to the log, and hops to the queue for
  // the rest.
  rig.nodes->log("Looking for trov nodes on this network");
  EXPECT_EQ(rig.logLines().back(), "Looking for trov nodes on this network");
  rig.nodes->onAllowed(false);
  // Still unknown here, because the answer waits on the queue until the next line runs it.
  EXPECT_EQ(rig.permissions->networkAllowed(), std::nullopt);
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.permissions->networkAllowed(), false);
  LANNode node;
  node.name = "Studio";
  node.host = "studio.local";
  model.lan()->add(node);
  // A node added to the shared list reaches the model's published lanNodes only through the queue.
  rig.queue.runUntilIdle();
  ASSERT_EQ(model.lanNodes.get().size(), 1u);
  EXPECT_EQ(model.lanNodes.get()[0].name, "Studio");

  // 6 s after start the permissions are read and the set-up offered; again
  // whenever the application becomes active.
  rig.queue.advance(toDuration(6s));
  EXPECT_EQ(rig.permissions->setupOffers, 1);
  // Taken as a starting point, because the six-second step has already caused refreshes of its
  // own; only the one added by the event is checked.
  const int refreshes = rig.permissions->refreshes;
  rig.events.fire(AppEvents::Kind::didBecomeActive);
  EXPECT_EQ(rig.permissions->refreshes, refreshes + 1);
}

TEST(AppModelStartup, ConnectedFollowsTheSignInSheet) {
  test::ModelRig rig;
  auto& model = rig.start();
  EXPECT_TRUE(model.showConnect.get());
  // The sheet is the reverse of the connection here: connecting closes it, and losing the
  // connection brings it back without a further call.
  model.setConnected(true);
  EXPECT_FALSE(model.showConnect.get());
  model.setConnected(false);
  EXPECT_TRUE(model.showConnect.get());
}

TEST(AppModelStartup, TheTokenBoxNeverTearsAValue) {
  AppModel::TokenBox box;
  // Two long values of a single letter each, so a read that mixed them would equal neither and be
  // counted as torn.
  const std::string a(4096, 'a'), b(4096, 'b');
  box.set(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Declared after the box, the strings and the flags, so the threads are joined before anything
  // they use is destroyed.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto t = box.token();
        if (t && *t != a && *t != b) ++torn;
      }
    });
  }
  // Goes through b, a, none, a, b, none and so on, so readers also meet the change between a value
  // and no value.
  for (int i = 0; i < 2000; ++i) box.set(i % 3 == 2 ? std::nullopt : std::optional(i % 2 ? a : b));
  stop = true;
  // Destroying a jthread joins it, but these loops watch only `stop`, so the flag has to be set
  // first or this would never return. After the join the count is final.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
}
