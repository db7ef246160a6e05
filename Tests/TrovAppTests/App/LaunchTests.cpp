/*
 * Checks how Trov reads its command line and how a second start passes its work to the copy
 * already running. LaunchRequest::scan turns arguments into a request, and handOver() or
 * atLaunch() turn that request into socket messages. The later tests send such messages through a
 * socket in a temporary XDG_RUNTIME_DIR, first to a full model, then to a handler that just
 * records them. The variable has to be set before either side works out the socket's path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "DropRig.hpp"
#include "Support/SkippingTime.hpp"
#include "TrovApp/App/Launch.hpp"

using namespace trov;
namespace fs = std::filesystem;
using Open = AppSocket::Open;

TEST(Launch, ReadsTheFilesAStartWasGiven) {
  struct Case {
    std::vector<std::string> args;
    LaunchRequest expected;
  };
  // Relative names are resolved against /w and tidied, so "../y.jpg" becomes /y.jpg. An option's
  // value must not turn into a file: "Jobs" and "A,B" appear nowhere in the results. After "--" or
  // "--service add", words that look like options are files too, hence /w/--z and /w/--add.
  const Case cases[] = {
      {{}, {}},
      {{"--add", "a", "--add", "/b", "--to", "Jobs", "--finder"}, {.adds = {"/w/a", "/b"}}},
      {{"x.jpg", "--server", "https://t.example", "../y.jpg", "-platform", "--", "--z"},
       {.opened = {"/w/x.jpg", "/y.jpg", "/w/--z"}}},
      {{"--finder-folders", "A,B", "--update-now", "/c"}, {.opened = {"/c"}}},
      {{"--service", "share", "/a", "--add", "b"},
       {.service = true, .share = true, .serviceFiles = {"/a", "/w/--add", "/w/b"}}},
      {{"/o", "--service", "add", "/a"},
       {.opened = {"/o"}, .service = true, .serviceFiles = {"/a"}}},
      {{"--service", "add"},
       {.service = true, .problem = "Nothing that Trov can put away was selected."}},
      {{"--service", "copy", "/a"},
       {.problem = "Trov: --service takes add or share, then the files"}},
  };
  for (const auto& c : cases) {
    // The program's own path comes first, as in argv. The empty case shows that scan leaves it out
    // of the opened files.
    std::vector<std::string> args{"/opt/Trov/Trov"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(LaunchRequest::scan(args, "/w"), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(Launch, ASecondStartHandsOverItsFilesOrAsksTheRunningCopyForward) {
  // Fills both kinds of file so that the split shows: adds and opened share one dock message, adds
  // first, while the service files travel in a second one that carries the share flag.
  const LaunchRequest both{
      .adds = {"/a"}, .opened = {"/b"}, .service = true, .share = true, .serviceFiles = {"/c"}};
  EXPECT_EQ(both.handOver(),
            (std::vector<AppSocket::Message>{Open{Open::Source::dock, {"/a", "/b"}, false},
                                             Open{Open::Source::services, {"/c"}, true}}));
  // The first copy offers --add itself, from the menu.
  EXPECT_EQ(both.atLaunch(),
            (std::vector<AppSocket::Message>{Open{Open::Source::dock, {"/b"}, false},
                                             Open{Open::Source::services, {"/c"}, true}}));
  // An empty request still sends one message, since otherwise starting Trov again would do nothing
  // visible.
  EXPECT_EQ(LaunchRequest{}.handOver(), std::vector<AppSocket::Message>{AppSocket::Activate{}});
  EXPECT_TRUE(LaunchRequest{.adds = {"/a"}}.atLaunch().empty());
}

// Every way into Trov the desktop entries offer is read as meant.
TEST(Launch, TheDesktopEntriesCallTrovAsItReadsThem) {
  // __FILE__ is as the compiler was given it: relative to the build folder.
  const char* build = std::getenv("TROV_TEST_BINARY_DIR");
  // Three steps up from this test's folder lead to the root of the source tree. If __FILE__ is
  // absolute, the path operator / drops the build folder, so both forms work.
  const fs::path folder =
      (fs::path(build ? build : ".") / __FILE__).parent_path() / "../../../Sources/Trov/Desktop";
  // Keyed by the whole command, so comparing the maps catches a missing, changed or additional
  // Exec line, whichever entry holds it.
  std::map<std::string, LaunchRequest> seen;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".desktop") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Exec=", 0) != 0) continue;
      std::istringstream words(line.substr(5));
      std::vector<std::string> args;
      for (std::string word; words >> word;) {
        // The desktop replaces %F with one argument per file. Giving b before A shows that scan
        // keeps the order it was given.
        if (word == "%F") {
          args.push_back("/home/sam/b.txt");
          args.push_back("/home/sam/A.txt");
        } else {
          args.push_back(word);
        }
      }
      seen[line.substr(5)] = LaunchRequest::scan(args, "/");
    }
  }
  const std::vector<std::string> files = {"/home/sam/b.txt", "/home/sam/A.txt"};
  EXPECT_EQ(
      seen,
      (std::map<std::string, LaunchRequest>{
          {"Trov %F", {.opened = files}},
          {"Trov --service add %F", {.service = true, .serviceFiles = files}},
          {"Trov --service share %F", {.service = true, .share = true, .serviceFiles = files}},
      }));
}

TEST(Launch, TheRunningCopyOffersWhatArrivesAndCopiesText) {
  test::TempDir runtime;
  test::ScopedVariable runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  test::DropRig rig;
  auto& model = rig.start();
  const auto b = rig.home.write("in/b.txt", "b");
  const auto upper = rig.home.write("in/A.txt", "A");
  const auto lower = rig.home.write("in/a.txt", "a");
  int activated = 0;

  // Declared after the rig and the counter, so it is destroyed before the things its callbacks
  // use.
  auto server = listenForHandOvers(
      model, rig.clipboard, [&] { ++activated; },
      LaunchRequest{.adds = {lower.string()}, .opened = {b.string()}});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->socket(), runtime / "group.example.trov.socket");
  // What this copy was opened with, from the Dock; --add is the model's own.
  ASSERT_TRUE(model.pendingDrop.get());
  EXPECT_EQ(model.pendingDrop.get()->urls, std::vector<fs::path>{b});
  EXPECT_EQ(model.pendingDrop.get()->source, DropSource::dock());

  // Sends from another thread because this one has to run the queue meanwhile; a send made here
  // would wait for an answer with nobody running the model's side.
  const auto hand = [&](const AppSocket::Message& message) {
    auto answer = std::async(std::launch::async, [&] {
      const auto taken = AppSocket::send(server->socket(), message);
      rig.queue.post([] {});  // wakes the queue's wait
      return taken;
    });
    rig.queue.runUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
  };
  // Arrives while the drop of b.txt from the launch is still on screen, so it has to wait its
  // turn.
  EXPECT_EQ(hand(Open{Open::Source::services, {b.string(), upper.string(), lower.string()}, true}),
            true);
  EXPECT_EQ(hand(AppSocket::Copy{"https://trov.example/s/1"}), true);
  EXPECT_EQ(hand(AppSocket::Activate{}), true);
  EXPECT_EQ(rig.clipboard.text, "https://trov.example/s/1");
  EXPECT_EQ(activated, 1);

  // Clearing the first drop brings up the waiting one. Its files were sent as b, A, a and are
  // offered as A, a, b.
  model.drops().cancelDrop(std::nullopt, false);
  ASSERT_TRUE(model.pendingDrop.get());
  EXPECT_EQ(model.pendingDrop.get()->urls, (std::vector<fs::path>{upper, lower, b}));
  EXPECT_EQ(model.pendingDrop.get()->source, DropSource::services());
  EXPECT_TRUE(model.pendingDrop.get()->wantsShare);
  EXPECT_TRUE(rig.logged("Asked where to put 3 items added from the file manager's menu"));
}

TEST(Launch, ASecondStartHandsOverThroughTheSocket) {
  test::TempDir home;
  test::ScopedVariable runtimeDir("XDG_RUNTIME_DIR", (home / "runtime").string());
  fs::create_directories(home / "runtime");
  const std::string group = "group.test";
  test::SkippingTime time;
  std::ostringstream console;

  // Nobody listens yet: it tries for a while, and gives up.
  const LaunchRequest second{.adds = {"/a"}, .opened = {"/b"}};
  EXPECT_EQ(handOverToRunningCopy(second, group, time, console), 1);
  EXPECT_NE(console.str().find("did not answer"), std::string::npos) << console.str();
  EXPECT_GE(time.sleeps().size(), 5u);
  // Emptied between attempts so that each check sees just the text of its own call.
  console.str("");
  EXPECT_EQ(handOverToRunningCopy(second, std::nullopt, time, console), 1);
  EXPECT_NE(console.str().find("without XDG_RUNTIME_DIR"), std::string::npos) << console.str();

  std::vector<AppSocket::Message> received;
  ThreadMainQueue queue;
  {
    AppSocketServer server(
        *AppSocket::path(group), queue,
        [&](const AppSocket::Message& message, const AppSocketServer::Reply& reply) {
          received.push_back(message);
          reply(true);
        });
    console.str("");
    EXPECT_EQ(handOverToRunningCopy(second, group, time, console), 0);
    EXPECT_EQ(console.str(), "");
    // A request with a problem is reported and ends with 1 even though a copy is listening; the
    // comparison of received messages below shows that nothing was sent for it.
    const LaunchRequest nothing{.service = true,
                                .problem = "Nothing that Trov can put away was selected."};
    EXPECT_EQ(handOverToRunningCopy(nothing, group, time, console), 1);
    EXPECT_EQ(console.str(), "Nothing that Trov can put away was selected.\n");
  }
  // The handler appends to received from the queue, so the queue is stopped before the vector is
  // read here without a lock.
  queue.stop();
  std::vector<AppSocket::Message> expected;
  expected.emplace_back(std::in_place_type<Open>, Open{Open::Source::dock, {"/a", "/b"}, false});
  EXPECT_EQ(received, expected);
}
