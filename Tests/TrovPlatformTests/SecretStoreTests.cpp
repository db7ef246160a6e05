/*
 * Checks the secret store kept in a file and the one kept in memory, which answer with the same
 * status codes. The file tests cover the life of an item, file modes, two stores sharing a folder,
 * and a damaged file. The memory test covers set answers, locking and the count of calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Platform/SecretStore.hpp"
#include "Support/TempDir.hpp"

using namespace trov;

TEST(FileSecretStore, KeepsItemsPrivateAndAnswersLikeTheKeychain) {
  test::TempDir dir;
  const auto folder = FileSecretStore::defaultFolder(dir.path());
  FileSecretStore store(folder);

  EXPECT_EQ(store.copy("svc", "acct").status, secretStatus::itemNotFound);
  EXPECT_EQ(store.update("svc", "acct", "x"), secretStatus::itemNotFound);
  EXPECT_EQ(store.remove("svc", "acct"), secretStatus::itemNotFound);

  // The explicit length keeps the bytes from the NUL on, which a plain C string would lose.
  const std::string bytes("t\0k\xff", 4);  // any bytes, not only text
  EXPECT_EQ(store.add("svc", "acct", "label", bytes), secretStatus::success);
  // A second add does not overwrite: the copy made below through the other store still gives the
  // first bytes.
  EXPECT_EQ(store.add("svc", "acct", "label", "other"), secretStatus::duplicateItem);
  EXPECT_EQ(store.add("svc2", "acct", "label", "second"), secretStatus::success);
  EXPECT_EQ(test::modeOf(folder), 0700u);
  EXPECT_EQ(test::modeOf(store.file()), 0600u);

  // A second store on the same folder (another process) sees the same items.
  FileSecretStore again(folder);
  EXPECT_EQ(again.copy("svc", "acct").data, bytes);
  EXPECT_EQ(again.update("svc", "acct", "new"), secretStatus::success);
  EXPECT_EQ(store.copy("svc", "acct").data, "new");
  EXPECT_EQ(store.remove("svc", "acct"), secretStatus::success);
  EXPECT_EQ(store.copy("svc", "acct").status, secretStatus::itemNotFound);
  // The same account under another service is an item of its own, untouched by the removal.
  EXPECT_EQ(store.copy("svc2", "acct").data, "second");
}

TEST(FileSecretStore, DamagedFileIsAnErrorNotAnEmptyStore) {
  test::TempDir dir;
  FileSecretStore store(dir.path());
  dir.write("items.json", "{not json");
  EXPECT_EQ(store.copy("svc", "acct").status, secretStatus::io);
  EXPECT_EQ(store.add("svc", "acct", "l", "d"), secretStatus::io);
  std::ifstream in(store.file());
  // The refused add has left the damaged contents as they were.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

TEST(MemorySecretStore, AnswersWhatItIsTold) {
  MemorySecretStore store;
  store.put("svc", "acct", "tok", "label");
  EXPECT_EQ(store.copy("svc", "acct").data, "tok");
  store.answer(MemorySecretStore::Op::copy, -25293);
  EXPECT_EQ(store.copy("svc", "acct").status, -25293);
  // With the set answer back to success, the refusals below come from the lock.
  store.answer(MemorySecretStore::Op::copy, secretStatus::success);
  store.setLocked(true);
  EXPECT_EQ(store.copy("svc", "acct").status, secretStatus::interactionNotAllowed);
  EXPECT_EQ(store.add("a", "b", "c", "d"), secretStatus::interactionNotAllowed);
  store.setLocked(false);
  EXPECT_EQ(store.update("svc", "acct", "new"), secretStatus::success);
  EXPECT_EQ(store.label("svc", "acct"), "label");
  // Three copies, one add and one update: refused calls count, while put, answer, setLocked and
  // label do not.
  EXPECT_EQ(store.calls(), 5);
}
