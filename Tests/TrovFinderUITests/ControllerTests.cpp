/*
 * Runs FinderUIController against a window that writes each call down as text, a locator backed by
 * a map, and a fake trov behind every client. A test prepares an action, then pumps the manual
 * main queue, because outcomes posted there run only while the test drives it. What was shown,
 * logged and ended is compared as whole lists, so an extra or misplaced entry fails too. One test
 * skips this and calls the static resolver directly.
 */
#include <gtest/gtest.h>

#include <map>

#include "FinderUIController.hpp"
#include "FinderUIRig.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {
namespace {

using test::FinderUIRig;

// Records what the controller shows and how the request ends.
struct RecordingWindow final : FinderUIController::Window {
  std::vector<std::string> shown;
  std::shared_ptr<ShareModel> share;
  std::shared_ptr<JobModel> job;
  std::vector<std::string> ends;

  void showNotice(const Notice& n) override {
    shown.push_back("notice " + n.title + " | " + n.text + (n.busy ? " | busy" : ""));
  }
  void showShare(std::shared_ptr<ShareModel> model) override {
    shown.push_back("share");
    share = std::move(model);
  }
  void showJob(std::shared_ptr<JobModel> model) override {
    shown.push_back("job");
    job = std::move(model);
  }
  void completeRequest() override { ends.push_back("completed"); }
  void cancelRequest(const ProviderError& error) override {
    ends.push_back("cancelled " + error.domain() + " " + std::to_string(error.code()));
  }
};

// Files of one domain by path, with the identifier each answers.
struct FakeLocator final : FinderUIController::Locator {
  // Three states matter: a key with a value, a key without one for a file that answers no
  // identifier, and a missing key for an item that is gone.
  std::map<std::string, std::optional<std::string>> ids;
  std::filesystem::path userVisibleURL(const std::string& identifier) override {
    if (!ids.count(identifier))
      throw ProviderError::fileProvider(ProviderError::Code::noSuchItem, "Nothing is there.");
    // The keys serve as identifier and path at once, so "/m/a.txt" comes back unchanged and can be
    // looked up again in identifierOfFile, whose at() would throw for an unknown key.
    return identifier;
  }
  std::optional<std::string> identifierOfFile(const std::filesystem::path& file) override {
    return ids.at(file.string());
  }
};

// The controller is declared last and so destroyed first, while the window, the locator and the
// queue it was given still exist. Its callbacks capture this, so the rig must stay where it was
// built.
struct ControllerRig : FinderUIRig {
  RecordingWindow window;
  std::shared_ptr<FakeLocator> locator = std::make_shared<FakeLocator>();
  int clients = 0;
  std::unique_ptr<FinderUIController> controller;

  ControllerRig() {
    controller = std::make_unique<FinderUIController>(FinderUIController::Options{
        .ports = ports(),
        .window = window,
        .locatorFor =
            [this](const std::string& domain) -> std::shared_ptr<FinderUIController::Locator> {
          return domain == "d1" ? locator : nullptr;
        },
        .makeAPI = [this](const SharedConnection&, const std::string&) -> std::shared_ptr<TrovAPI> {
          ++clients;
          return trov;
        }});
  }
  void signIn(std::string server = "https://trov.example") {
    SharedConnection c;
    c.server = std::move(server);
    c.token = "t";
    c.clientName = "Studio";
    c.rootID = trov->rootID();
    ASSERT_TRUE(SharedStore::write(c, group.path()));
  }
  void prepare(const std::string& action, std::vector<std::string> items,
               std::optional<std::string> domain = "d1") {
    controller->prepareForAction(action, items, domain);
  }
  // Two entries mean the waiting notice and whatever followed it. A path that stops at one notice,
  // such as not being signed in, has to run the queue until idle instead.
  bool settled() {
    return settle([&] { return window.shown.size() >= 2; });
  }
};

TEST(FinderUIController, WithoutAUsableConnectionSaysNotSignedInAndStartsNothing) {
  // No stored connection and a stored server that is not a URL must end alike.
  for (const std::optional<std::string>& server :
       {std::optional<std::string>(), std::optional<std::string>("not a url")}) {
    ControllerRig rig;
    if (server) rig.signIn(*server);
    rig.prepare("example.trov.action.share", {"7"});
    rig.queue.runUntilIdle();
    EXPECT_EQ(
        rig.window.shown,
        std::vector<std::string>{"notice Not signed in | Sign in from Settings in Trov's panel."});
    EXPECT_EQ(rig.clients, 0);
    EXPECT_EQ(rig.logged(),
              std::vector<std::string>{"window for example.trov.action.share on 1 items"});
    rig.controller->cancel();
    EXPECT_EQ(rig.window.ends, std::vector<std::string>{"cancelled FPUIErrorDomain 0"});
  }
}

TEST(FinderUIController, ResolvesIdentifiersAndSkipsWhatIsNotTheTrovs) {
  ControllerRig rig;
  const std::int64_t root = rig.trov->rootID();
  rig.locator->ids = {{"/m/a.txt", "42"},
                      {"/m/root", "NSFileProviderRootContainerItemIdentifier"},
                      {"/m/other", "com.other.item"},
                      {"/m/bare", std::nullopt}};
  struct Case {
    std::vector<std::string> identifiers;
    std::optional<std::string> domain;
    std::vector<std::int64_t> ids;
    std::vector<std::string> problems;
  };
  // Order and duplicates are kept: "/m/a.txt", "/m/root", "12", "/m/a.txt" give 42, the root, 12
  // and 42 again. Plain numbers and the two container names resolve without a locator, while a
  // path needs one. An item that cannot be resolved leaves a problem line and no id.
  const std::vector<Case> cases = {
      {{"12", "-3", "NSFileProviderRootContainerItemIdentifier",
        "NSFileProviderWorkingSetContainerItemIdentifier"},
       std::nullopt,
       {12, -3, root, root},
       {}},
      {{"/m/a.txt", "/m/root", "12", "/m/a.txt"}, "d1", {42, root, 12, 42}, {}},
      {{"/m/a.txt"}, std::nullopt, {}, {"no manager for domain none"}},
      {{"/m/a.txt"}, "elsewhere", {}, {"no manager for domain elsewhere"}},
      {{"/m/other"}, "d1", {}, {"provider identifier com.other.item for other is not the trov's"}},
      {{"/m/bare"}, "d1", {}, {"could not resolve /m/bare: The item could not be found."}},
      {{"/m/gone"}, "d1", {}, {"could not resolve /m/gone: Nothing is there."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    // Mirrors the rig's locatorFor, because resolve is called directly here and takes the pointer
    // ready made. Null yields the "no manager" problem, with an absent domain written as none.
    auto* locator = c.domain == "d1" ? rig.locator.get() : nullptr;
    const auto ids =
        FinderUIController::resolve(c.identifiers, ItemIdentity(root), c.domain, locator,
                                    [&](const std::string& p) { problems.push_back(p); });
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(problems, c.problems);
  }
}

TEST(FinderUIController, OpensTheWindowOfEachActionAfterTheWaitingNotice) {
  struct Case {
    std::string action;
    std::string waiting;
    std::string window;
  };
  // The unknown action gets the same waiting text as the share action and is turned away only in
  // the second entry, which names it.
  const std::vector<Case> cases = {
      {"example.trov.action.share", "notice Share this | One moment. | busy", "share"},
      {"example.trov.action.job", "notice Which job is this for? | One moment. | busy", "job"},
      {"example.trov.action.other", "notice Share this | One moment. | busy",
       "notice Trov cannot do that. | example.trov.action.other"},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.signIn();
    const auto a = rig.trov->addFile("a.txt", "1");
    rig.locator->ids = {{"/m/a.txt", std::to_string(a.id)}};
    // One path resolves and one does not, which shows that a lost item is logged and the window
    // still opens for the rest.
    rig.prepare(c.action, {"/m/a.txt", "/m/gone"});
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(rig.window.shown, (std::vector<std::string>{c.waiting, c.window}));
    EXPECT_EQ(rig.logged(),
              (std::vector<std::string>{"window for " + c.action + " on 2 items",
                                        "could not resolve /m/gone: Nothing is there.",
                                        "resolved 1 of 2 items"}));
  }
}

TEST(FinderUIController, DoneCompletesAndEveryOtherWayOutCancels) {
  ControllerRig rig;
  rig.signIn();
  rig.prepare("example.trov.action.share", {});
  ASSERT_TRUE(rig.settled());
  ASSERT_TRUE(rig.window.share);
  EXPECT_TRUE(rig.window.share->ids().empty());
  rig.controller->finish();
  EXPECT_EQ(rig.window.ends, std::vector<std::string>{"completed"});

  // This rig never signs in: showing an error handed over from outside needs no stored connection.
  ControllerRig failed;
  failed.controller->prepareForError("The trov cannot be reached right now.");
  EXPECT_EQ(failed.window.shown,
            std::vector<std::string>{
                "notice Cannot reach the trov | The trov cannot be reached right now."});
  EXPECT_EQ(failed.logged(), std::vector<std::string>{
                                 "asked to show an error: The trov cannot be reached right now."});
  failed.controller->cancel();
  EXPECT_EQ(failed.window.ends, std::vector<std::string>{"cancelled FPUIErrorDomain 0"});
}

TEST(FinderUIController, AControllerGoneBeforeTheItemsResolveShowsNothingMore) {
  ControllerRig rig;
  rig.signIn();
  rig.prepare("example.trov.action.share", {"7"});
  // Taken after prepare and before the reset, so the bound below covers what runs during and after
  // teardown. One posted task is allowed but not required.
  const int before = rig.counting.ran;
  rig.controller.reset();  // waits for the resolving worker; its outcome is dropped
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.window.shown.size(), 1u);
  EXPECT_LE(rig.counting.ran, before + 1);
  // The single line is the one announcing the window; the "resolved" line that would follow is
  // never written.
  EXPECT_EQ(rig.logged().size(), 1u);
}

}  // namespace
}  // namespace trov
