// The order in which folder changes reach the trov, through a real mount
// against the local service. The service names every place by path, so a
// change sent with a folder's path from before that folder was renamed or
// moved lands somewhere else, or takes the wrong item with it. The
// service's delays and refusals hold each change where a busy machine left
// it; each case then checks the trov's files, its records and its bin, and
// what a new host shows.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>

#include "Database.hpp"
#include "FaultScript.hpp"
#include "MountedDomain.hpp"

namespace trov {
namespace folder_order {

namespace fs = std::filesystem;
using test::quoted;
using test::run;

// A folder's contents by path below it: a folder as "name/" with no bytes,
// a file with its bytes.
using Tree = std::map<std::string, std::string>;

std::set<std::string> pathsOf(const Tree& tree) {
  std::set<std::string> paths;
  for (const auto& [path, bytes] : tree) paths.insert(path);
  return paths;
}

class FolderOrder : public test::MountedDomain {
 protected:
  // The shell, as a person types it, in a folder below the mount's Jobs.
  test::Ran shell(const std::string& folder, const std::string& script) {
    return run("cd " + quoted(root / "Jobs" / folder) + " && " + script);
  }
  // The same on a thread of its own, for a call that may wait for a
  // change the test holds back.
  std::future<test::Ran> shellAside(const std::string& folder, const std::string& script) {
    return std::async(std::launch::async, [=, this] { return shell(folder, script); });
  }

  void fault(const std::string& method, const std::string& path, const Json& action) {
    Json rule = action;
    rule["method"] = method;
    rule["path"] = path;
    rig.service.addFault(rule.dump());
  }
  // The next `times` such requests are held `ms` before the service takes them.
  void delay(const std::string& method, const std::string& path, int ms, int times = 1) {
    fault(method, path, {{"action", "delay"}, {"delay_ms", ms}, {"times", times}});
  }
  std::size_t requestsTo(const std::string& method, const std::string& path) const {
    const auto all = rig.service.requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
      return r.method == method && service::globMatch(path, r.path);
    }));
  }
  // Waits until one more such request than `before` has reached the service.
  bool underWay(const std::string& method, const std::string& path, std::size_t before) const {
    return test::eventually([&] { return requestsTo(method, path) > before; });
  }

  static Tree treeAt(const fs::path& folder) {
    Tree tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      const std::string path = fs::relative(it->path(), folder).generic_string();
      if (it->is_directory())
        tree[path + "/"] = "";
      else
        tree[path] = bytesOf(it->path());
    }
    return tree;
  }
  // What the service's records hold below a folder of the trov.
  std::set<std::string> recordedBelow(const std::string& trovFolder) {
    auto& store = rig.service.store();
    std::set<std::string> paths;
    const std::function<void(std::int64_t, const std::string&)> walk = [&](std::int64_t id,
                                                                           const std::string& at) {
      const auto page = store.children(id, 1000, "", false);
      for (const auto& item : page["items"]) {
        const std::string path = at + item["name"].get<std::string>();
        if (!item["is_dir"].get<bool>()) {
          paths.insert(path);
          continue;
        }
        paths.insert(path + "/");
        walk(item["id"].get<std::int64_t>(), path + "/");
      }
    };
    try {
      walk(store.itemAt(trovFolder)["id"].get<std::int64_t>(), "");
    } catch (const service::ServiceError& error) {
      ADD_FAILURE() << trovFolder << ": " << error.what();
    }
    return paths;
  }
  // The trov's files and its records below `trovFolder` are `tree`.
  void expectHeld(const std::string& trovFolder, const Tree& tree) {
    EXPECT_EQ(treeAt(rig.service.filesFolder() / trovFolder), tree) << "the trov's files";
    EXPECT_EQ(recordedBelow(trovFolder), pathsOf(tree)) << "the trov's records";
  }
  // The mount shows `tree` below `trovFolder`.
  void expectShown(const std::string& trovFolder, const Tree& tree) {
    EXPECT_EQ(treeAt(root / trovFolder), tree) << "the mount";
  }

  // Every path the service's records ever gave an item (its feed of
  // changes keeps them all) that starts with `prefix`.
  std::set<std::string> everRecorded(const std::string& prefix) const {
    service::Connection records(rig.service.dataFolder() / "trov.db");
    std::set<std::string> paths;
    auto rows = records.query("SELECT DISTINCT path FROM changes");
    while (rows.step())
      if (const auto path = rows.text(0); path.starts_with(prefix)) paths.insert(path);
    return paths;
  }
  // What the service's bin holds of items binned from below `trovFolder`:
  // by the item's path, the item itself ("name" or "name/") and all below it.
  std::map<std::string, Tree> binnedFrom(const std::string& trovFolder) const {
    service::Connection records(rig.service.dataFolder() / "trov.db");
    std::map<std::string, Tree> bin;
    auto rows = records.query("SELECT original_path, bin_folder FROM bin ORDER BY seq");
    while (rows.step())
      if (const auto path = rows.text(0); path.starts_with(trovFolder + "/"))
        bin[path].merge(treeAt(rig.service.dataFolder() / "bin" / rows.text(1)));
    return bin;
  }
};

// A folder renamed while the trov has yet to follow (its rename waits for
// a file below it that is still being sent, or is already on its way), and
// a folder made in it at once with files written there: the new folder and
// its files land under the renamed folder's new name, and the trov never
// makes the old name again for them. Rows: a folder swapped into the place
// of one moved aside and then removed (`mv P P.old; mkdir P.new; … mv
// P.new P; mkdir P/x; … rm -r P.old`), and one renamed to a free name.
TEST_F(FolderOrder, AFolderMadeInARenamedFolderLandsUnderItsNewName) {
  enum class Rename { waitsForAFile, onItsWay };
  const struct {
    std::string row;
    bool swapped;
    Rename rename;
    int files;  // written in the new folder
  } cases[] = {
      {"swapped-waiting", true, Rename::waitsForAFile, 1},
      {"swapped-on-its-way", true, Rename::onItsWay, 1},
      {"renamed-waiting", false, Rename::waitsForAFile, 2},
  };
  std::map<std::string, Tree> results;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string folder = "Jobs/" + c.row;
    ASSERT_EQ(shell("", "mkdir " + c.row).status, 0);
    if (c.swapped) {
      ASSERT_EQ(shell(c.row, "mkdir P && printf old > P/old.bin").status, 0);
    }
    settle();

    // P.new's rename in the trov waits for a.bin, whose upload ends late.
    const std::string finish = "/api/upload/*/finish";
    delay("POST", finish, c.rename == Rename::waitsForAFile ? 1500 : 1000);
    const auto finishes = requestsTo("POST", finish);
    ASSERT_EQ(shell(c.row, std::string(c.swapped ? "mv P P.old && " : "") +
                               "mkdir P.new && printf a > P.new/a.bin")
                  .status,
              0);
    ASSERT_TRUE(underWay("POST", finish, finishes));
    const auto renames = requestsTo("POST", "/api/files/rename");
    // Then it reaches the service, which takes it only later.
    if (c.rename == Rename::onItsWay) delay("POST", "/api/files/rename", 1500);
    ASSERT_EQ(shell(c.row, "mv P.new P").status, 0);
    if (c.rename == Rename::onItsWay) {
      ASSERT_TRUE(underWay("POST", "/api/files/rename", renames));
    }
    // A folder made now, named by P.new's path, would reach the service
    // after the rename: the service would make P.new again for it.
    delay("POST", "/api/folders", 3000);
    std::string script = "mkdir P/x";
    Tree tree{{"P/", ""}, {"P/a.bin", "a"}, {"P/x/", ""}};
    for (int i = 1; i <= c.files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      script += " && printf " + name + " > P/x/" + name;
      tree["P/x/" + name] = name;
    }
    if (c.swapped) script += " && rm -r P.old";
    const auto ran = shell(c.row, script);
    ASSERT_EQ(ran.status, 0) << ran.output;
    settle();
    rig.service.clearFaults();

    expectHeld(folder, tree);
    results[folder] = tree;
  }
  restart();
  for (const auto& [folder, tree] : results) {
    SCOPED_TRACE(folder);
    expectShown(folder, tree);
  }
  EXPECT_TRUE(unsentFiles().empty()) << testing::PrintToString(unsentFiles());
}

// A folder moved out of its parent (`mv S/d M`, d holding files) while the
// trov has yet to follow, then the parent renamed aside, made again and the
// renamed one removed (`mv S S.old; mkdir S; rmdir S.old`): the trov moves
// d out before it bins S.old (a bin names a path, and takes all below it),
// so d and its files end in M and the bin holds nothing of them. Rows: d's
// move failed once and waits to go again (its files were still being sent
// when it was moved), and d's move waits for M/d, removed just before,
// whose bin waits for a file still being sent.
TEST_F(FolderOrder, AFolderMovedOutOfItsParentIsNeverBinnedWithIt) {
  std::string takes = "true";
  Tree tree{{"M/", ""}, {"M/d/", ""}, {"S/", ""}};
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "take" + std::to_string(i) + ".mov";
    takes += " && printf " + name + " > S/d/" + name;
    tree["M/d/" + name] = name;
  }
  const struct {
    std::string row;
    // Moves d out of S while its move in the trov is held back.
    std::function<void(const std::string& row)> moveHeldBack;
  } cases[] = {
      {"move-failed",
       [&](const std::string& row) {
         ASSERT_EQ(shell(row, "mkdir -p S/d M").status, 0);
         settle();
         delay("POST", "/api/upload/*/finish", 1000, 8);
         // Refused until the faults are cleared. The trov's "full" is the one
         // refusal after which the move goes again only when its wait is
         // over (any other would send it again with the next answer).
         fault("POST", "/api/files/move", {{"action", "status"}, {"status", 413}, {"times", 1000}});
         const auto finishes = requestsTo("POST", "/api/upload/*/finish");
         ASSERT_EQ(shell(row, takes).status, 0);
         ASSERT_TRUE(underWay("POST", "/api/upload/*/finish", finishes));
         ASSERT_EQ(shell(row, "mv S/d M").status, 0);
         // Its third try failed: the next waits 4 s.
         ASSERT_TRUE(
             test::eventually([&] { return linesWith("could not rename d: ").size() >= 3; }));
       }},
      {"place-held",
       [&](const std::string& row) {
         ASSERT_EQ(shell(row, "mkdir -p S/d M && " + takes).status, 0);
         settle();
         delay("POST", "/api/upload/*/finish", 3000);
         const auto finishes = requestsTo("POST", "/api/upload/*/finish");
         ASSERT_EQ(shell(row, "mkdir M/d && printf draft > M/d/draft.txt").status, 0);
         ASSERT_TRUE(underWay("POST", "/api/upload/*/finish", finishes));
         ASSERT_EQ(shell(row, "rm -r M/d && mv S/d M").status, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string folder = "Jobs/" + c.row;
    ASSERT_EQ(shell("", "mkdir " + c.row).status, 0);
    c.moveHeldBack(c.row);
    if (HasFatalFailure()) return;
    // A host that makes one of these calls wait for d's move still answers
    // it once the move may go.
    auto swapped = shellAside(c.row, "mv S S.old && mkdir S && rmdir S.old");
    swapped.wait_for(std::chrono::seconds(10));
    rig.service.clearFaults();
    mount->errorResolved();
    const auto ran = swapped.get();
    ASSERT_EQ(ran.status, 0) << ran.output;
    settle();

    expectHeld(folder, tree);
    const auto bin = binnedFrom(folder);
    EXPECT_EQ(bin.count(folder + "/S.old") ? bin.at(folder + "/S.old") : Tree{},
              (Tree{{"S.old/", ""}}));
    std::set<std::string> takesBinned;
    for (const auto& [path, held] : bin)
      for (const auto& [name, bytes] : held)
        if (name.find("take") != std::string::npos) takesBinned.insert(name);
    EXPECT_EQ(takesBinned, std::set<std::string>{});
  }
  restart();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    expectShown("Jobs/" + c.row, tree);
  }
  EXPECT_TRUE(unsentFiles().empty()) << testing::PrintToString(unsentFiles());
}

// A rename over an item the trov holds, with the source already in the
// trov too (a safe save whose temporary file was sent; rename(2) of a
// folder over an empty one): the trov never gives the source a numbered
// name on its way, which other computers would see come and go, and its
// bin gets the replaced item only.
TEST_F(FolderOrder, ARenameOverAnExistingItemNeverTakesANumberedName) {
  const struct {
    std::string row;
    std::string make;
    std::string from, to;
    Tree result;
    Tree binned;
  } cases[] = {
      {"file",
       "printf new > draft.txt && printf old > report.txt",
       "draft.txt",
       "report.txt",
       {{"report.txt", "new"}},
       {{"report.txt", "old"}}},
      {"folder", "mkdir Cut-new Cut", "Cut-new", "Cut", {{"Cut/", ""}}, {{"Cut/", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string folder = "Jobs/" + c.row;
    ASSERT_EQ(shell("", "mkdir " + c.row + " && cd " + c.row + " && " + c.make).status, 0);
    settle();
    ASSERT_EQ(std::rename((root / folder / c.from).c_str(), (root / folder / c.to).c_str()), 0)
        << std::strerror(errno);
    settle();

    expectHeld(folder, c.result);
    std::set<std::string> numbered;
    for (const auto& path : everRecorded(folder + "/"))
      if (path.find(" (2)") != std::string::npos) numbered.insert(path);
    EXPECT_EQ(numbered, std::set<std::string>{});
    EXPECT_EQ(binnedFrom(folder), (std::map<std::string, Tree>{{folder + "/" + c.to, c.binned}}));
  }
  for (const auto& r : rig.service.requests())
    EXPECT_TRUE(r.target.find("(2)") == std::string::npos &&
                r.target.find("%282%29") == std::string::npos)
        << r.method << " " << r.target;
  restart();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    expectShown("Jobs/" + c.row, c.result);
  }
}

// A folder the trov made whose answers were all lost until the mkdir gave
// up with EIO (as when the trov goes out of reach mid-call): once the trov
// answers again, the mount shows the folder the trov holds, as it shows one
// made elsewhere, also where the next listing of its parent is answered
// with a first page the service sent ahead, before the mkdir, with a
// listing of the folder above. Rows: that listing the mount's own
// (something new came there), and one the host made to look for a file
// whose upload's answer was lost.
TEST_F(FolderOrder, AFolderMadeInTheTrovWhoseMkdirFailedIsShownOnceTheTrovIsBack) {
  const struct {
    std::string row;
    std::function<void()> listAbove;
  } cases[] = {
      {"listed-here",
       [&] {
         int status = 0;
         rig.service.store().createFolder("Jobs/elsewhere", status);
         mount->signal();
         ASSERT_TRUE(
             test::eventually([&] { return listed(root / "Jobs").count("elsewhere") > 0; }));
       }},
      {"looked-in",
       [&] {
         fault("POST", "/api/upload/*/finish", {{"action", "drop_answer"}, {"times", 100}});
         ASSERT_EQ(shell("", "printf f > f.bin").status, 0);
         ASSERT_TRUE(test::eventually([&] { return logged("found f.bin in the trov"); }));
         rig.service.clearFaults();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_EQ(shell("", "mkdir " + c.row + " && ls " + c.row).status, 0);
    settle();
    c.listAbove();

    // Made, and every answer cut, to the extension's last try.
    fault("POST", "/api/folders", {{"action", "drop_answer"}, {"times", 100}});
    EXPECT_NE(shell(c.row, "mkdir d").status, 0) << "mkdir answered 0, its answer lost";
    EXPECT_EQ(held("Jobs/" + c.row), std::set<std::string>{"d"});
    rig.service.clearFaults();
    mount->signal();
    EXPECT_TRUE(test::eventually([&] {
      return listed(root / "Jobs" / c.row) == std::set<std::string>{"d"};
    })) << testing::PrintToString(listed(root / "Jobs" / c.row));
    settle();
    EXPECT_EQ(held("Jobs/" + c.row), std::set<std::string>{"d"});
  }
}

// A folder renamed away while the trov refuses its rename for a moment,
// then a folder made at its old name: the trov answers the mkdir with the
// renamed one, which it still holds there. The mkdir waits for that rename
// to go again, rather than failing at once.
TEST_F(FolderOrder, AMkdirWhereAFailedRenameLeftAFolderWaitsForItToGoAgain) {
  ASSERT_EQ(shell("", "mkdir again && mkdir -p again/S/d again/M").status, 0);
  settle();
  // The renames wait for d's move out, which waits for its file's upload.
  delay("POST", "/api/upload/*/finish", 1000);
  const auto finishes = requestsTo("POST", "/api/upload/*/finish");
  ASSERT_EQ(shell("again", "printf x > S/d/x.txt").status, 0);
  ASSERT_TRUE(underWay("POST", "/api/upload/*/finish", finishes));
  fault("POST", "/api/files/rename", {{"action", "status"}, {"status", 503}, {"times", 1000}});
  ASSERT_EQ(shell("again", "mv S/d M && mv S S.old").status, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("could not rename S.old: "); }));
  auto made = shellAside("again", "mkdir S");
  // Before, it failed at once (EBUSY) while the rename waited to go again.
  EXPECT_EQ(made.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  rig.service.clearFaults();
  mount->errorResolved();
  const auto ran = made.get();
  EXPECT_EQ(ran.status, 0) << ran.output;
  settle();
  expectHeld("Jobs/again",
             {{"M/", ""}, {"M/d/", ""}, {"M/d/x.txt", "x"}, {"S/", ""}, {"S.old/", ""}});
}

// A program's mkdir is a create of the trov's, as each new file's first
// upload is, and the extension runs four creates at once. With the first
// uploads held at the service, a mkdir still answers: the sends leave one
// of those four free.
TEST_F(FolderOrder, AMkdirAnswersWhileFirstUploadsAreHeldAtTheService) {
  fault("POST", "/api/upload/begin", {{"action", "delay"}, {"times", 100000}});
  ASSERT_EQ(shell("", "for i in 1 2 3 4 5 6; do printf $i > f$i.bin; done").status, 0);
  ASSERT_TRUE(test::eventually([&] { return requestsTo("POST", "/api/upload/begin") >= 3; }));
  auto made = shellAside("", "mkdir made");
  const bool answered = made.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  rig.service.clearFaults();
  EXPECT_TRUE(answered) << "the mkdir waited for the held uploads";
  EXPECT_EQ(made.get().status, 0);
  settle();
  EXPECT_EQ(held("Jobs"), (std::set<std::string>{"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin",
                                                 "f6.bin", "made"}));
}

}  // namespace folder_order
}  // namespace trov
