/*
 * Checks what the extension settles as it starts and how that governs later calls: whether there
 * is a connection, which access level holds and whether a write may go ahead. A level kept in the
 * group is used while it is fresh; otherwise whoami is asked in the background, and if that fails
 * the connection's level stays. Writes are measured against this level before they reach the
 * service, and a create also has its parent folder looked up. The stores and the fake's answers
 * are prepared before start(), because starting reads them.
 */
#include <gtest/gtest.h>

#include "FinderRig.hpp"
#include "Support/Eventually.hpp"

namespace trov {
namespace {

using test::FinderRig;
using Code = ProviderError::Code;

struct TrovFinderStart : ::testing::Test, FinderRig {
  // Looks for the text anywhere within a line, in the log and in the notes alike, since something
  // written to one of them need not be in the other.
  bool anyLogHolds(const std::string& text) const {
    for (const auto& m : log->messages())
      if (m.find(text) != std::string::npos) return true;
    for (const auto& n : notes())
      if (n.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(TrovFinderStart, TheThreeStartStates) {
  // A connection that can be read but whose server cannot be parsed ends up like a missing one:
  // the line says "connection read", yet calls are answered notAuthenticated.
  struct Case {
    const char* name;
    std::optional<std::string> server;  // none: no connection.json
    std::string line;
    bool connected;
  };
  const Case cases[] = {
      {"no connection", std::nullopt,
       "starting the trov in the file manager (trov), connection missing", false},
      {"unparsable server", "not a server",
       "starting the trov in the file manager (trov), connection read", false},
      {"connected", "https://trov.example",
       "starting the trov in the file manager (trov), connection read", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is emptied and built is reset for each case, so that neither a connection nor a
    // client from the case before can satisfy the checks.
    SharedStore::clear(group);
    if (c.server) {
      auto conn = connection();
      conn.server = *c.server;
      connect(conn);
    }
    built.reset();
    // Notes of earlier cases remain, so the start is judged by the difference: exactly one line
    // more.
    const auto before = notes().size();
    {
      auto ext = start();
      test::FileProviderHost host(*ext, ext.get());
      EXPECT_TRUE(logged(c.line));
      ASSERT_EQ(notes().size(), before + 1);
      EXPECT_EQ(notes().back(), c.line);

      const auto item = host.item(id(7));
      // The enumerator itself is not needed here, only whether asking for one throws.
      std::optional<ProviderError> thrown;
      host.enumerator(FileProviderItemIdentifier::rootContainer(), &thrown);
      if (c.connected) {
        ASSERT_TRUE(built);
        EXPECT_EQ(built->baseURL, "https://trov.example");
        EXPECT_EQ(built->token, token);
        EXPECT_EQ(built->via, "Finder");
        EXPECT_EQ(item.error, ProviderError::fileProvider(
                                  Code::noSuchItem, "Not in the trov."));  // the fake has no 7
        EXPECT_FALSE(thrown);
      } else {
        // No client is made at all, so without a usable server the token is handed to nothing.
        EXPECT_FALSE(built);
        EXPECT_EQ(item.error, ProviderError::fileProvider(Code::notAuthenticated));
        EXPECT_EQ(thrown, ProviderError::fileProvider(Code::notAuthenticated));
        // Writing needs the service first of all: -1000 without a sentence.
        const auto made = host.create(
            folderTemplate("New", FileProviderItemIdentifier::rootContainer()), std::nullopt);
        EXPECT_EQ(made.error, ProviderError::fileProvider(Code::notAuthenticated));
      }
    }
  }
  // Checked after the loop, so that it covers the connected start, which did pass the token to its
  // client.
  EXPECT_FALSE(anyLogHolds(token));
}

// A kept level counts as fresh below 600 seconds: 599 spares the whoami call and 600 does not. A
// negative age puts the stamp after the present time and is treated as stale too.
TEST_F(TrovFinderStart, ALevelKeptUnderTenMinutesSparesTheQuestion) {
  // The service's answer differs from the kept value in both level and job numbers, so an item
  // tells which source was used: 3 and false when kept, 6 and true when asked.
  WhoAmI owner;
  owner.level = 6;
  owner.levelLabel = "Owner";
  owner.jobNumbers = true;
  trov->setWhoAmI(owner);
  trov->addFile("a.txt", "a");
  const struct {
    const char* name;
    std::optional<Seconds> age;  // none: no level.json
    bool asks;
  } cases[] = {
      {"599 s", Seconds(599), false},
      {"600 s", Seconds(600), true},
      {"in the future", Seconds(-5), true},
      {"none kept", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLevelStore::clear(group);
    if (c.age)
      SharedLevelStore::write({3, false, time.now() - std::chrono::duration_cast<Duration>(*c.age)},
                              group);
    // The fake's calls add up over the cases, so only the increase counts.
    const auto asked = trov->callsStartingWith("whoami").size();
    {
      auto ext = start();
      test::FileProviderHost host(*ext, ext.get());
      if (c.asks) {
        // The answer arrives in the background; an item read before this line appears could still
        // carry the older level.
        ASSERT_TRUE(test::eventually(
            [&] { return logged("trov says level 6 (Owner), job numbers true"); }));
      }
      const auto item = host.item(FileProviderItemIdentifier::rootContainer());
      ASSERT_TRUE(item.item);
      EXPECT_EQ(trovItem(item.item).level(), c.asks ? 6 : 3);
      EXPECT_EQ(trovItem(item.item).jobNumbers(), c.asks);
      // The next case waits for this same line. In the old log it would be found at once, before
      // the new extension had asked anything.
      log = std::make_shared<MemoryLog>();
    }
    EXPECT_EQ(trov->callsStartingWith("whoami").size(), asked + (c.asks ? 1 : 0));
    const auto kept = SharedLevelStore::read(group);
    ASSERT_TRUE(kept);
    if (c.asks) {
      EXPECT_EQ(kept->level, 6);
      EXPECT_TRUE(kept->jobNumbers);
      // The answer is stored with a new stamp, so another start shortly after this one would not
      // ask again.
      EXPECT_TRUE(kept->isFresh(time.now()));
      EXPECT_EQ(notes().back(), "trov says level 6 (Owner), job numbers true");
    }
  }
}

TEST_F(TrovFinderStart, AFailedLevelCheckKeepsTheConnectionsLevel) {
  // With no level kept, start() has to ask, and so runs into the forced failure.
  SharedLevelStore::clear(group);
  trov->failCall("whoami", TrovAPIError::transport("The network connection was lost."));
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  const std::string line = "could not ask the trov who this is: The network connection was lost.";
  // extensions.log is written last.
  ASSERT_TRUE(test::eventually([&] { return !notes().empty() && notes().back() == line; }));
  EXPECT_EQ(log->records().back(),
            (LogRecord{LogLevel::error, "example.trov.mac", "finder", line}));
  // Nothing is kept after a failure, so the next start asks again and does not rely on a guess for
  // ten minutes.
  EXPECT_FALSE(SharedLevelStore::read(group));

  const auto root = host.item(FileProviderItemIdentifier::rootContainer());
  ASSERT_TRUE(root.item);
  // Level 5 without job numbers comes from the rig's connection, which stays in force when the
  // question fails.
  EXPECT_EQ(trovItem(root.item).level(), 5);
  EXPECT_FALSE(trovItem(root.item).jobNumbers());
}

TEST_F(TrovFinderStart, BelowChangeAccessEveryWriteIsRefusedAndReadingGoesOn) {
  // Stamped as fresh, so start() does not ask and level 3 holds for the whole test. Writing begins
  // at level 4.
  SharedLevelStore::write({3, false, time.now()}, group);
  const TrovItem file = trov->addFile("Jobs/a.txt", "a");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  // The code is the same as for a missing connection; the sentence is what tells the two apart.
  const auto refusal = ProviderError::fileProvider(
      Code::notAuthenticated,
      "Changing files in this trov needs Change access. Ask an Admin where you work.");

  EXPECT_EQ(
      host.create(folderTemplate("New", FileProviderItemIdentifier::rootContainer()), std::nullopt)
          .error,
      refusal);
  // The template supplies the new name and parent; the identifier set next says which existing
  // item is to be renamed.
  BasicFileProviderItem renamed = fileTemplate("b.txt", id(*file.parent));
  renamed.identifier = id(file.id);
  EXPECT_EQ(host.modify(renamed, FileProviderItemFields::filename, std::nullopt).error, refusal);
  EXPECT_EQ(host.remove(id(file.id)).error, refusal);
  // The refusals come from the extension's own check: neither a rename nor a bin call was
  // recorded.
  EXPECT_EQ(trov->callsStartingWith("rename"), std::vector<std::string>{});
  EXPECT_EQ(trov->callsStartingWith("bin"), std::vector<std::string>{});

  // Level 3 still allows listing and fetching, through the same extension that has just refused
  // the writes.
  EXPECT_FALSE(host.list(id(*file.parent)).error);
  EXPECT_FALSE(host.fetch(id(file.id)).error);
}

TEST_F(TrovFinderStart, TheParentOfACreateIsPutBackOnlyWhenRemembered) {
  // A re-import leaves the folder Old in the bin; the extension remembers it.
  trov->putInBin("Old", BinnedItem{77, true, 0, "", "Old", "sam"});
  // The template carries number 77 as its identifier, as for an item the host already knows, and
  // so matches the binned folder.
  BasicFileProviderItem old = folderTemplate("Old", FileProviderItemIdentifier::rootContainer());
  old.identifier = id(77);
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  const auto left = host.create(old, std::nullopt, FileProviderCreateItemOptions::mayAlreadyExist);
  ASSERT_TRUE(left.item);
  EXPECT_EQ(left.item->itemIdentifier(), id(77));
  EXPECT_FALSE(trov->at("Old"));

  // A new file inside it: the service has not got 77, so Old is made again.
  const auto made = host.create(fileTemplate("a.txt", id(77)), local("a.txt", "aaaa"));
  ASSERT_TRUE(made.item) << test::describe(made.error);
  // The template named 77 as the parent, but the file goes into the folder made in its place, at
  // the path Old.
  EXPECT_EQ(trovItem(made.item).trov().path, "Old/a.txt");
  const std::string back = "putting the folder Old back: something new on this computer goes in it";
  EXPECT_EQ(trov->callsStartingWith("createFolder"), std::vector<std::string>{"createFolder Old"});
  EXPECT_NE(std::find(notes().begin(), notes().end(), back), notes().end());

  // Gone and never remembered: a passing failure in the transport's words.
  trov->failCall("item 88", TrovAPIError::server(410));
  const auto notNow = host.create(fileTemplate("b.txt", id(88)), local("b.txt", "b"));
  EXPECT_EQ(notNow.error,
            ProviderError::fileProvider(
                Code::serverUnreachable,
                "The folder this goes in is not in the trov just now; trying again shortly."));

  // Any other refusal comes back as the service gave it.
  trov->failCall("item 1", TrovAPIError::server(403, "Read-only here."));
  const auto refused = host.create(
      fileTemplate("c.txt", FileProviderItemIdentifier::rootContainer()), local("c.txt", "c"));
  EXPECT_EQ(refused.error, ProviderError::fileProvider(Code::notAuthenticated, "Read-only here."));
}

}  // namespace
}  // namespace trov
