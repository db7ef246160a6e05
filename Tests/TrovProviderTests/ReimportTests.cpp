/*
 * Checks what becomes of a local item that is offered to the trov again: it is handed back as
 * known, sent back to deleted, or put in the trov. The answer looks first at the item the service
 * knows by id, then at the one at the same path, then at the bin. bytesWorthChecking tells
 * beforehand whether a digest could matter, which spares hashing a file for nothing. BinnedEcho
 * stands apart as a bounded memory of ids and their paths.
 */
#include <gtest/gtest.h>

#include "TrovProvider/Reimport.hpp"

namespace trov {
namespace {

using A = Reimport::Answer;

// The values go by position, so they depend on the order of the fields in TrovItem; the table
// varies isDir alone.
TrovItem item(bool isDir) {
  return TrovItem{9, "A/x", "x", 1, isDir, 10, std::nullopt, "", ""};
}

// The defaults describe a file that matches fully: it has an id, and its 10 bytes and digest "abc"
// are those the table passes for the local file. A case then spoils one of these at a time.
BinnedItem binned(bool isDir, std::optional<std::int64_t> id = 50, std::int64_t size = 10,
                  std::string sha = "abc") {
  return BinnedItem{id, isDir, size, std::move(sha), "A/x", "someone"};
}

// A known item of the wanted kind wins even when the bin holds a match too. From the bin, a folder
// needs an id and the right kind, while a file must also agree in size and in digest, letter for
// letter. Whatever remains in doubt is put in the trov, so an uncertain match does not send an
// item back to deleted.
TEST(Reimport, DecidesByWhatTheServiceKnowsThenByTheBin) {
  const std::optional<std::string> sha = "abc";
  const struct {
    const char* what;
    std::optional<TrovItem> knows, has;
    std::optional<BinnedItem> bin;
    bool wantFolder;
    std::optional<std::string> localSHA;
    A answer;
  } cases[] = {
      {"known by id", item(false), std::nullopt, binned(false), false, sha, A::handBack()},
      {"id names a folder, file wanted", item(true), std::nullopt, std::nullopt, false, sha,
       A::putItInTheTrov()},
      {"known by path only", std::nullopt, item(false), binned(false), false, sha, A::handBack()},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, false, sha,
       A::putItInTheTrov()},
      {"bin entry without id", std::nullopt, std::nullopt, binned(false, std::nullopt), false, sha,
       A::putItInTheTrov()},
      {"bin holds the other kind", std::nullopt, std::nullopt, binned(true), false, sha,
       A::putItInTheTrov()},
      {"binned folder", std::nullopt, std::nullopt, binned(true), true, std::nullopt,
       A::backToDeleted(50)},
      {"binned file, same bytes", std::nullopt, std::nullopt, binned(false), false, sha,
       A::backToDeleted(50)},
      {"binned file, other size", std::nullopt, std::nullopt, binned(false, 50, 11), false, sha,
       A::putItInTheTrov()},
      {"binned file, no digest", std::nullopt, std::nullopt, binned(false, 50, 10, ""), false, sha,
       A::putItInTheTrov()},
      {"binned file, not hashed", std::nullopt, std::nullopt, binned(false), false, std::nullopt,
       A::putItInTheTrov()},
      {"digests differ in case only", std::nullopt, std::nullopt, binned(false), false,
       std::string("ABC"), A::putItInTheTrov()},
  };
  // The local size is 10 in each row, so the entry of 11 bytes fails on size although its digest
  // agrees.
  for (const auto& c : cases)
    EXPECT_EQ(Reimport::answer(c.knows, c.has, c.bin, c.wantFolder, 10, c.localSHA), c.answer)
        << c.what;
}

// A binned folder is matched without a digest, so there is nothing to hash for it. For a file, a
// missing id, a missing digest or another size already rules out the match.
TEST(Reimport, HashesOnlyWhenABinnedFileCouldMatch) {
  EXPECT_TRUE(Reimport::bytesWorthChecking(binned(false), false, 10));
  EXPECT_FALSE(Reimport::bytesWorthChecking(binned(false), false, 11));
  EXPECT_FALSE(Reimport::bytesWorthChecking(binned(false, 50, 10, ""), false, 10));
  EXPECT_FALSE(Reimport::bytesWorthChecking(binned(false, std::nullopt), false, 10));
  EXPECT_FALSE(Reimport::bytesWorthChecking(binned(true), true, 10));
  EXPECT_FALSE(Reimport::bytesWorthChecking(std::nullopt, false, 10));
}

TEST(BinnedEcho, ForgetsTheFirstRememberedWhenFull) {
  // A limit below one is raised to one, so the newest entry is still remembered.
  for (int keep : {0, -3}) {
    BinnedEcho tiny(keep);
    tiny.remember(1, "A");
    tiny.remember(2, "B");
    EXPECT_EQ(tiny.count(), 1u);
    EXPECT_EQ(tiny.path(2), "B");
  }

  BinnedEcho echo(500);
  echo.remember(1, "first");
  for (std::int64_t id = 2; id <= 500; ++id) echo.remember(id, "f" + std::to_string(id));
  echo.remember(1, "again");  // a new path, but not a new place in line
  EXPECT_EQ(echo.path(1), "again");
  // The 501st id is the first to exceed the limit. It pushes out id 1, though that path was
  // refreshed last, and id 2 stays.
  echo.remember(501, "last");
  EXPECT_EQ(echo.count(), 500u);
  EXPECT_EQ(echo.path(1), std::nullopt);
  EXPECT_EQ(echo.path(2), "f2");
  EXPECT_EQ(echo.path(501), "last");
}

}  // namespace
}  // namespace trov
