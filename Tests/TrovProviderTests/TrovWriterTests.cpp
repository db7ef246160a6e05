/*
 * Drives a TrovWriter against the fake trov and checks both what it returns and which service
 * calls it makes. Each test seeds the fake with items or failures, runs uploads, folder creations,
 * relocations, a replacement or a bin, then looks at the result, the call log or the recorded
 * pauses. The log and the pauses keep growing through a test, so a check of an exact run of calls
 * notes the log's size first, and a later check of the pauses includes the earlier ones.
 */
#include <gtest/gtest.h>

#include "Platform/FileProvider/ProviderError.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "UploaderRig.hpp"

namespace trov {
namespace {

using Op = test::FakeTrovAPI::Op;
using E = TrovAPIError;

// The rig has to be a base class: its trov, gates and clock are then built before w, which keeps
// pointers to them, and are destroyed after it.
struct TrovWriterTest : ::testing::Test, test::UploaderRig {
  TrovWriter w = writer();
  TrovItem jobs = trov->addFolder("Jobs");
  std::filesystem::path a = local("a.txt", "new bytes");

  // Returns the calls logged since the log held `before` entries. The count must come from an
  // earlier calls().size() in the same test, as a larger one would start past the end.
  std::vector<std::string> callsAfter(std::size_t before) const {
    const auto all = trov->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
};

TEST_F(TrovWriterTest, UploadsUnderTheNextFreeNumberedName) {
  trov->addFile("Jobs/a.txt", "one");
  trov->addFile("Jobs/a (2).txt", "two");
  const TrovItem put = w.upload(a, "a.txt", jobs, false, nullptr, {});
  EXPECT_EQ(put.name, "a (3).txt");
  EXPECT_EQ(put.path, "Jobs/a (3).txt");
  // One begin for each name tried: a.txt and a (2).txt are refused, a (3).txt is accepted.
  EXPECT_EQ(trov->callsStartingWith("begin").size(), 3u);
  EXPECT_EQ(trov->at("Jobs/a.txt")->size, 3);  // the others are left alone
}

TEST_F(TrovWriterTest, GivesUpAfterFiveTakenNames) {
  for (const char* name : {"a.txt", "a (2).txt", "a (3).txt", "a (4).txt", "a (5).txt"})
    trov->addFile(std::string("Jobs/") + name, name);
  try {
    w.upload(a, "a.txt", jobs, false, nullptr, {});
    FAIL();
  } catch (const E& e) {
    // The error names the last place tried, not the one the caller asked for.
    EXPECT_EQ(e, E::nameTaken("Something else is already at Jobs/a (5).txt."));
  }
  // The asked name counts as the first of the five, so a (6).txt is not tried even though it is
  // free.
  EXPECT_EQ(trov->callsStartingWith("begin").size(), 5u);
}

TEST_F(TrovWriterTest, TheSameBytesUnderTheNameAreTheFile) {
  const TrovItem there = trov->addFile("Jobs/a.txt", "new bytes");
  trov->putFile("Jobs/a.txt", "a different hash");  // the service refuses the begin
  // The refusal leads to the item already there being returned, not to a second copy called a
  // (2).txt, and no put is logged.
  EXPECT_EQ(w.upload(a, "a.txt", jobs, false, nullptr, {}), there);
  EXPECT_TRUE(trov->callsStartingWith("put").empty());
}

TEST_F(TrovWriterTest, ARefusedNameWithNothingThereMovesOnAtOnce) {
  trov->conflictAt("Jobs/a.txt");
  EXPECT_EQ(w.upload(a, "a.txt", jobs, false, nullptr, {}).name, "a (2).txt");
  // A refused name is not a passing failure: the next name is tried without a pause.
  EXPECT_TRUE(time.sleeps().empty());

  // Replacing never looks for another name.
  trov->failNext(Op::begin, E::nameTaken("taken"));
  const auto before = trov->calls().size();
  EXPECT_THROW(w.upload(a, "b.txt", jobs, true, nullptr, {}), E);
  // With replace set, the refusal reaches the caller after a single begin, and b (2).txt is not
  // tried.
  EXPECT_EQ(callsAfter(before), (std::vector<std::string>{"begin Jobs/b.txt replace"}));
}

TEST_F(TrovWriterTest, ReadsBackByPathWhenTheServiceHasNoChildLookup) {
  trov->setChildRoute(false);
  EXPECT_EQ(w.upload(a, "a.txt", jobs, false, nullptr, {}).path, "Jobs/a.txt");
  // Without the child route, the upload still succeeds by asking for the item by its path, once.
  EXPECT_EQ(trov->callsStartingWith("item path").size(), 1u);

  trov->setChildRoute(true);
  trov->failCall("child", E::transport("dropped"));
  const TrovItem file = w.upload(local("c.txt", "c"), "c.txt", jobs, false, nullptr, {});
  EXPECT_EQ(file.name, "c.txt");
  // The one pause belongs to the dropped child lookup, which is tried again after a second. As the
  // list covers the whole test, it also shows that the fallback to the path above took no pause.
  EXPECT_EQ(time.sleeps(), (std::vector<double>{1.0}));
}

TEST_F(TrovWriterTest, MakesAFolderAndReadsItBackWhereTheServiceSaysItIs) {
  trov->answerFolderAt("Jobs/New", "Jobs/New folder");
  const TrovItem made = w.makeFolder("New", jobs, {});
  // The path comes from the service's answer, so the read-back must follow it; looking for
  // Jobs/New would miss the folder.
  EXPECT_EQ(made.path, "Jobs/New folder");
  EXPECT_TRUE(made.isDir);

  // A clash on the first try is the caller's to handle.
  EXPECT_THROW(w.makeFolder("New folder", jobs, {}), E);
}

TEST_F(TrovWriterTest, AFolderMadeByALostTryCountsAsMade) {
  bool first = true;
  // The hook adds the folder and then throws, so the service has done the work while the writer
  // sees only a transport error.
  trov->setHook([&](const std::string& line, std::stop_token) {
    if (line == "createFolder Jobs/Proofs" && first) {
      first = false;
      trov->addFolder("Jobs/Proofs");
      throw E::transport("The answer was lost.");
    }
  });
  const TrovItem made = w.makeFolder("Proofs", jobs, {});
  EXPECT_EQ(made.path, "Jobs/Proofs");
  // The second create meets the folder left by the first. That clash counts as success only
  // because an earlier try was lost; on a first try it is thrown, as the test above shows.
  EXPECT_EQ(trov->callsStartingWith("createFolder").size(), 2u);
  EXPECT_EQ(time.sleeps(), (std::vector<double>{1.0}));

  // The read-back rides out its own passing failure without making the folder again.
  trov->failCall("item path Jobs/Drafts", E::server(503));
  EXPECT_EQ(w.makeFolder("Drafts", jobs, {}).path, "Jobs/Drafts");
  EXPECT_EQ(trov->callsStartingWith("createFolder Jobs/Drafts").size(), 1u);
  // One pause from each of the two makings: the second starts its waits again at one second
  // instead of going on to three.
  EXPECT_EQ(time.sleeps(), (std::vector<double>{1.0, 1.0}));

  // A file standing there is no such luck.
  first = true;
  trov->setHook([&](const std::string& line, std::stop_token) {
    if (line == "createFolder Jobs/x" && first) {
      first = false;
      trov->addFile("Jobs/x", "a file");
      throw E::transport("The answer was lost.");
    }
  });
  EXPECT_THROW(w.makeFolder("x", jobs, {}), E);
}

TEST_F(TrovWriterTest, MakingAFolderHasOnePatienceForTheCreateAndTheReadBack) {
  // A create that always fails: three tries and four seconds, no more.
  trov->failCall("createFolder Jobs/Busy", E::server(503), 10);
  EXPECT_THROW(w.makeFolder("Busy", jobs, {}), E);
  EXPECT_EQ(trov->callsStartingWith("createFolder Jobs/Busy").size(), 3u);
  EXPECT_EQ(time.sleeps(), (std::vector<double>{1.0, 3.0}));

  // A read-back that fails twice: the folder is made once and read back on
  // the third try.
  trov->failCall("item path Jobs/Late", E::server(503), 2);
  EXPECT_EQ(w.makeFolder("Late", jobs, {}).path, "Jobs/Late");
  EXPECT_EQ(trov->callsStartingWith("createFolder Jobs/Late").size(), 1u);

  // Three failed read-backs end the making with their own error, not with
  // the name the first try took.
  trov->failCall("item path Jobs/Lost", E::server(503), 3);
  try {
    w.makeFolder("Lost", jobs, {});
    FAIL();
  } catch (const E& e) {
    // Going back to the create after a failed read-back would clash with the folder just made and
    // hide the 503 behind a taken name.
    EXPECT_EQ(e, E::server(503));
  }
  EXPECT_EQ(trov->callsStartingWith("createFolder Jobs/Lost").size(), 1u);
  EXPECT_EQ(trov->callsStartingWith("item path Jobs/Lost").size(), 3u);
}

TEST_F(TrovWriterTest, RelocatesWithTheFewestCalls) {
  const TrovItem file = trov->addFile("Jobs/a.txt", "a");
  const TrovItem archive = trov->addFolder("Archive");
  struct Case {
    std::optional<TrovItem> into;
    std::optional<std::string> named;
    std::vector<std::string> calls;
  };
  // Every relocation here ends by reading the item by id, which stays the same when its path
  // changes. Where nothing needs changing, this read is the only call.
  const std::string read = "item " + std::to_string(file.id);
  // The cases run in order on one file, each starting from the name and folder the one before
  // left. The fourth asks for the name the third has just set, so it makes no rename.
  const Case cases[] = {
      {jobs, "a.txt", {read}},
      {std::nullopt, "a\u0308.txt", {"rename Jobs/a.txt -> a\u0308.txt", read}},
      // The same letter spelt another way is another name, as in the trov.
      {std::nullopt, "\u00e4.txt", {"rename Jobs/a\u0308.txt -> \u00e4.txt", read}},
      {std::nullopt, "\u00e4.txt", {read}},
      {archive, std::nullopt, {"move Jobs/\u00e4.txt -> Archive", read}},
  };
  for (const auto& c : cases) {
    // Fetched anew for each case because the last one may have changed the path, and before the
    // log is measured so that it cannot count as one of the writer's calls.
    const TrovItem now = *trov->byID(file.id);
    const auto before = trov->calls().size();
    const TrovItem moved = w.relocate(now, c.into, c.named, {});
    EXPECT_EQ(callsAfter(before), c.calls);
    EXPECT_EQ(moved, *trov->byID(file.id));
  }
}

TEST_F(TrovWriterTest, AMoveIntoATakenNameRenamesInPlaceFirst) {
  const TrovItem archive = trov->addFolder("Archive");
  trov->addFile("Archive/a.txt", "theirs");
  const TrovItem mine = trov->addFile("Jobs/a.txt", "mine");
  auto before = trov->calls().size();
  EXPECT_EQ(w.relocate(mine, archive, std::nullopt, {}).path, "Archive/a (2).txt");
  // The first move is refused because Archive/a.txt exists. The file then takes the next numbered
  // name while still in Jobs and is moved again under it.
  EXPECT_EQ(callsAfter(before),
            (std::vector<std::string>{
                "move Jobs/a.txt -> Archive", "rename Jobs/a.txt -> a (2).txt",
                "move Jobs/a (2).txt -> Archive", "item " + std::to_string(mine.id)}));

  const TrovItem other = trov->addFile("Jobs/a.txt", "mine too");
  before = trov->calls().size();
  EXPECT_EQ(w.relocate(other, archive, "b.txt", {}).path, "Archive/b.txt");
  // A move keeps the current name, so b.txt being free in Archive does not help at first. Both
  // a.txt and a (2).txt are taken there by now, so the file gets in as a (3).txt and is renamed to
  // b.txt last.
  EXPECT_EQ(callsAfter(before),
            (std::vector<std::string>{
                "move Jobs/a.txt -> Archive", "rename Jobs/a.txt -> a (2).txt",
                "move Jobs/a (2).txt -> Archive", "rename Jobs/a (2).txt -> a (3).txt",
                "move Jobs/a (3).txt -> Archive", "rename Archive/a (3).txt -> b.txt",
                "item " + std::to_string(other.id)}));
}

TEST_F(TrovWriterTest, NamesThatCannotBeAnEntryNeverReachTheService) {
  const TrovItem file = trov->addFile("Jobs/a.txt", "a");
  const auto before = trov->calls().size();
  for (const std::string& bad :
       {std::string(""), std::string(".."), std::string("a/b"), std::string("x\0y", 3)}) {
    EXPECT_THROW(w.makeFolder(bad, jobs, {}), ProviderError);
    EXPECT_THROW(w.upload(a, bad, jobs, false, nullptr, {}), ProviderError);
    EXPECT_THROW(w.relocate(file, std::nullopt, bad, {}), ProviderError);
  }
  EXPECT_EQ(trov->calls().size(), before);
}

TEST_F(TrovWriterTest, ReplacesContentsAndBins) {
  const TrovItem file = trov->addFile("Jobs/a.txt", "old");
  const TrovItem fresh = w.replaceContents(file, a, nullptr, {});
  // Replacing keeps the item's id, so the same entry now has the new hash.
  EXPECT_EQ(fresh.id, file.id);
  EXPECT_EQ(fresh.sha256, FileHasher::sha256("new bytes"));
  EXPECT_EQ(trov->callsStartingWith("begin").front(), "begin Jobs/a.txt replace");

  w.bin(fresh, {});
  EXPECT_EQ(trov->at("Jobs/a.txt"), std::nullopt);
}

}  // namespace
}  // namespace trov
