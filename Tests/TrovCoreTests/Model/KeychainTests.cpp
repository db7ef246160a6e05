/*
 * Checks how the device token is kept in a secret store under a service named after the bundle
 * identifier. Reading separates found, missing and unreadable, and the other steps rely on that:
 * an unreadable token must not be treated as absent and replaced. Writing updates an existing item
 * or adds a new one, and the migration moves a token from the old service name. Most tests use an
 * in-memory store that can be locked or told which status to answer, and the last one repeats the
 * basics over files.
 */
#include <gtest/gtest.h>

#include "Support/ScopedBundleID.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/Keychain.hpp"

using namespace trov;
using test::ScopedBundleID;

namespace {
constexpr std::string_view legacy = "example.trov.transfer";
}

TEST(Keychain, ReadReportsFoundMissingOrUnreadableWithTheStoresStatus) {
  ScopedBundleID bundle("example.trov.mac.beta");
  MemorySecretStore store;
  Keychain keychain(store);
  EXPECT_EQ(Keychain::service(), "example.trov.mac.beta");

  EXPECT_EQ(keychain.readToken(), Keychain::TokenRead::missing());
  EXPECT_EQ(keychain.read(), std::nullopt);

  // An empty token is still a token, so it is found and not missing.
  store.put("example.trov.mac.beta", "device-token", "");
  EXPECT_EQ(keychain.readToken(), Keychain::TokenRead::found(""));

  store.put("example.trov.mac.beta", "device-token", "tok\xc3\xa9");
  EXPECT_EQ(keychain.read(), "tok\xc3\xa9");

  // Not valid UTF-8: 0xC3 opens a two-byte character, but 0x28 cannot continue one. The item
  // exists, so this is unreadable, though plain read gives nullopt just as for a missing one.
  store.put("example.trov.mac.beta", "device-token", "\xc3\x28");
  EXPECT_EQ(keychain.readToken(), Keychain::TokenRead::unreadable(-26275));
  EXPECT_TRUE(keychain.readToken().isUnreadable());
  EXPECT_EQ(keychain.read(), std::nullopt);

  store.setLocked(true);
  // The store's own status is passed through, so a caller can tell a locked store from bad data.
  EXPECT_EQ(keychain.readToken(), Keychain::TokenRead::unreadable(-25308));
  store.setLocked(false);
  store.answer(MemorySecretStore::Op::copy, -25293);
  EXPECT_EQ(keychain.readToken().status(), -25293);
  EXPECT_EQ(keychain.readToken().token(), std::nullopt);
}

TEST(Keychain, WriteCreatesWithLabelThenReplacesOnlyTheData) {
  ScopedBundleID bundle(std::nullopt);
  MemorySecretStore store;
  Keychain keychain(store);
  const std::string service = "example.trov.mac.unbundled";

  keychain.write("one");
  EXPECT_EQ(store.data(service, "device-token"), "one");
  EXPECT_EQ(store.label(service, "device-token"), "Trov device token");

  // A label changed by the user must survive a new token, so replacing touches the data alone.
  store.setLabel(service, "device-token", "renamed by hand");
  keychain.write("two");
  EXPECT_EQ(store.data(service, "device-token"), "two");
  EXPECT_EQ(store.label(service, "device-token"), "renamed by hand");

  keychain.remove();
  keychain.remove();  // nothing there: nothing happens
  EXPECT_EQ(keychain.readToken(), Keychain::TokenRead::missing());
}

TEST(Keychain, WriteFailureCarriesTheFailingStatusAndItsSentence) {
  MemorySecretStore store;
  Keychain keychain(store);
  // The store is empty, so the write has to add an item, and that step fails.
  store.answer(MemorySecretStore::Op::add, -25308);
  try {
    keychain.write("t");
    FAIL() << "no failure";
  } catch (const Keychain::Failure& f) {
    EXPECT_EQ(f.status(), -25308);
    EXPECT_STREQ(f.what(), "The keychain is locked.");
  }
  store.answer(MemorySecretStore::Op::add, 0);
  // The store is still empty, yet the write fails with the update's status: updating is tried
  // first, and adding follows when there is no item.
  store.answer(MemorySecretStore::Op::update, -1234);
  try {
    keychain.write("t");
    FAIL() << "no failure";
  } catch (const Keychain::Failure& f) {
    EXPECT_EQ(f.status(), -1234);
    // A status without a sentence of its own falls back to its number.
    EXPECT_STREQ(f.what(), "Keychain error -1234");
  }
}

TEST(Keychain, LegacyItemMovesOnceInTheShippingBuildOnly) {
  const std::string shipping = "example.trov.mac";
  {
    // This override ends with the block, before the shipping one below begins.
    ScopedBundleID bundle("example.trov.mac.beta");
    MemorySecretStore store;
    store.put(legacy, "device-token", "old");
    EXPECT_FALSE(Keychain(store).migrateFromLegacy());
    EXPECT_EQ(store.calls(), 0);  // not even read
  }
  ScopedBundleID bundle(shipping);
  {
    MemorySecretStore store;
    store.put(legacy, "device-token", "old");
    Keychain keychain(store);
    EXPECT_TRUE(keychain.migrateFromLegacy());
    EXPECT_EQ(keychain.read(), "old");
    // The old item is removed once its token is stored under the new name, so a second call finds
    // nothing to move.
    EXPECT_EQ(store.data(legacy, "device-token"), std::nullopt);
    EXPECT_EQ(store.label(shipping, "device-token"), "Trov device token");
    EXPECT_FALSE(keychain.migrateFromLegacy());  // once
  }
  {
    MemorySecretStore store;
    store.put(legacy, "device-token", "old");
    store.put(shipping, "device-token", "new");
    // A token already under the new name wins, and both items stay as they were.
    EXPECT_FALSE(Keychain(store).migrateFromLegacy());
    EXPECT_EQ(store.data(legacy, "device-token"), "old");
    EXPECT_EQ(store.data(shipping, "device-token"), "new");
  }
  {
    // The default item cannot be read (a locked store, say): nothing moves.
    MemorySecretStore store;
    store.put(legacy, "device-token", "old");
    // 0xFF cannot occur in UTF-8, so this token is there but unreadable. Moving the old one would
    // overwrite it.
    store.put(shipping, "device-token", "\xff");
    EXPECT_FALSE(Keychain(store).migrateFromLegacy());
    EXPECT_EQ(store.data(legacy, "device-token"), "old");
  }
  {
    // A write that fails leaves the legacy item for the next start.
    MemorySecretStore store;
    store.put(legacy, "device-token", "old");
    store.answer(MemorySecretStore::Op::add, -25308);
    // A failed write is reported as false and not thrown, and the old item is deleted only after a
    // successful write.
    EXPECT_FALSE(Keychain(store).migrateFromLegacy());
    EXPECT_EQ(store.data(legacy, "device-token"), "old");
  }
}

TEST(Keychain, WorksOverTheFileStore) {
  ScopedBundleID bundle("example.trov.mac");
  test::TempDir dir;
  FileSecretStore store(dir / "keys");
  Keychain keychain(store);
  EXPECT_EQ(keychain.readToken(), Keychain::TokenRead::missing());
  keychain.write("secret");
  // A second Keychain over the same store finds the token, so it is held by the store and not by
  // the object that wrote it.
  EXPECT_EQ(Keychain(store).readToken(), Keychain::TokenRead::found("secret"));
  keychain.remove();
  EXPECT_EQ(keychain.readToken(), Keychain::TokenRead::missing());
}
