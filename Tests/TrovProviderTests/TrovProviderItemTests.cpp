/*
 * Checks how a TrovItem, together with the number of the connection's root and the access level,
 * turns into the item shown to the file manager. The items are built in memory by file() and
 * folder(), so no service is involved. A test varies one input, such as the name, the parent, the
 * hash or the level, and reads the properties that follow from it. ItemIdentity holds the root's
 * number and so decides which item becomes the root container.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/TrovProviderItem.hpp"

namespace trov {
namespace {

using Id = FileProviderItemIdentifier;
using Caps = FileProviderItemCapabilities;

// The default parent 12 is the root in tests that use ItemIdentity(12). With ItemIdentity(1) the
// same item is an ordinary one further down.
TrovItem file(std::int64_t id, std::string name, std::optional<std::int64_t> parent = 12) {
  return TrovItem{id, "Jobs/" + name, name, parent, false, 2048, 1'700'000'000.5, "ab12", "other"};
}

// Keeps the size 2048 and the hash of the file it is made from, so a folder without a documentSize
// has it withheld and not merely missing.
TrovItem folder(std::int64_t id, std::string name, std::optional<std::int64_t> parent = 12) {
  TrovItem item = file(id, std::move(name), parent);
  item.isDir = true;
  return item;
}

TEST(TrovProviderItem, NamesTheRootAndItsChildrenByTheRootContainer) {
  const ItemIdentity identity(12);
  // The root has an empty name and a parent numbered 3 in the service. Neither may show: it is
  // called Trov and is its own parent.
  const TrovProviderItem root(folder(12, "", 3), identity, 4, false);
  EXPECT_EQ(root.filename(), "Trov");
  EXPECT_EQ(root.itemIdentifier(), Id::rootContainer());
  EXPECT_EQ(root.parentItemIdentifier(), Id::rootContainer());

  EXPECT_EQ(TrovProviderItem(file(40, "a.txt"), identity, 4, false).parentItemIdentifier(),
            Id::rootContainer());
  // An item without a parent number is placed under the root as well, so no item is left without a
  // place.
  EXPECT_EQ(
      TrovProviderItem(file(40, "a.txt", std::nullopt), identity, 4, false).parentItemIdentifier(),
      Id::rootContainer());
  // Number 40 is not the root, so it stays a plain number written as text.
  const TrovProviderItem deeper(file(41, "b.txt", 40), identity, 4, false);
  EXPECT_EQ(deeper.itemIdentifier(), Id("41"));
  EXPECT_EQ(deeper.parentItemIdentifier(), Id("40"));
}

TEST(TrovProviderItem, TypesSizesAndDates) {
  const ItemIdentity identity(1);
  // Being a folder decides the type before the name is looked at, so the .zip does not make it an
  // archive.
  const TrovProviderItem zipFolder(folder(2, "photos.zip"), identity, 4, false);
  EXPECT_EQ(zipFolder.contentType(), ContentType::folder());
  EXPECT_EQ(zipFolder.documentSize(), std::nullopt);
  EXPECT_TRUE(zipFolder.isFolder());

  // Without an extension the type is plain data. Capitals make no difference, and of a.tar.gz only
  // the last extension, gz, counts.
  EXPECT_EQ(TrovProviderItem(file(3, "notes"), identity, 4, false).contentType(),
            ContentType::data());
  EXPECT_EQ(TrovProviderItem(file(4, "a.PDF"), identity, 4, false).contentType(),
            ContentType{"application/pdf"});
  EXPECT_EQ(TrovProviderItem(file(5, "a.tar.gz"), identity, 4, false).contentType(),
            ContentType{"application/gzip"});

  TrovItem empty = file(6, "empty.txt");
  // A size of 0 is a known size and must come out as 0, not as missing. Without an mtime both
  // dates are absent.
  empty.size = 0;
  empty.mtime.reset();
  const TrovProviderItem e(empty, identity, 4, false);
  EXPECT_EQ(e.documentSize(), 0);
  EXPECT_EQ(e.contentModificationDate(), std::nullopt);
  EXPECT_EQ(e.creationDate(), std::nullopt);

  const TrovProviderItem dated(file(7, "a.txt"), identity, 4, false);
  EXPECT_EQ(dated.contentModificationDate(), file(7, "a.txt").modified());
  // The item has one time only, so it serves as the creation date too.
  EXPECT_EQ(dated.creationDate(), dated.contentModificationDate());
}

TEST(TrovProviderItem, CapabilitiesFollowTheAccessLevel) {
  const ItemIdentity identity(12);
  const auto all = Caps::allowsReading | Caps::allowsWriting | Caps::allowsReparenting |
                   Caps::allowsRenaming | Caps::allowsDeleting;
  // Writing starts at level 4, and 9 shows that a higher level adds nothing more. The root gains
  // writing alone, since it must not be renamed, moved or deleted.
  const struct {
    int level;
    Caps root;
    Caps other;
  } cases[] = {
      {3, Caps::allowsReading, Caps::allowsReading},
      {4, Caps::allowsReading | Caps::allowsWriting, all},
      {9, Caps::allowsReading | Caps::allowsWriting, all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrovProviderItem(folder(12, ""), identity, c.level, false).capabilities(), c.root);
    EXPECT_EQ(TrovProviderItem(file(40, "a"), identity, c.level, false).capabilities(), c.other);
    EXPECT_EQ(TrovProviderItem(folder(41, "b"), identity, c.level, false).capabilities(), c.other);
  }
  // The five flags make 1 + 2 + 4 + 8 + 32, so the bit worth 16 stays unset.
  EXPECT_EQ(rawValue(all), 47u);
}

// The system compares the two versions separately. If a rename altered the content version,
// unchanged bytes would look new.
TEST(TrovProviderItem, RenameChangesOnlyTheMetadataVersionAndNewBytesOnlyTheContent) {
  const ItemIdentity identity(1);
  const TrovItem original = file(9, "a.txt");
  TrovItem renamed = original;
  // Only the name changes and the path stays Jobs/a.txt, so the metadata version has to take in
  // the name itself.
  renamed.name = "b.txt";
  TrovItem rewritten = original;
  rewritten.sha256 = "cd34";

  const auto v = *TrovProviderItem(original, identity, 4, false).itemVersion();
  const auto r = *TrovProviderItem(renamed, identity, 4, false).itemVersion();
  const auto w = *TrovProviderItem(rewritten, identity, 4, false).itemVersion();
  EXPECT_EQ(r.contentVersion, v.contentVersion);
  EXPECT_NE(r.metadataVersion, v.metadataVersion);
  EXPECT_NE(w.contentVersion, v.contentVersion);
  EXPECT_EQ(w.metadataVersion, v.metadataVersion);
  EXPECT_EQ(v.contentVersion, TrovProviderItem::digest(original.contentVersion()));

  // 32 hexadecimal characters as text, never the raw hash.
  EXPECT_EQ(TrovProviderItem::digest(""), FileHasher::sha256("").substr(0, 32));
  // A SHA-256 is 64 hexadecimal characters long; the digest keeps the first half.
  EXPECT_EQ(TrovProviderItem::digest("").size(), 32u);
}

TEST(TrovProviderItem, UserInfoAlwaysCarriesTheJobNumbersFlag) {
  const ItemIdentity identity(1);
  // The flag is a number and is present when false too, so a reader need not tell "no" from "not
  // given".
  EXPECT_EQ(TrovProviderItem(file(2, "a"), identity, 4, false).userInfo(),
            (Json{{"trovJobNumbers", 0}}));
  EXPECT_EQ(TrovProviderItem(file(2, "a"), identity, 4, true).userInfo(),
            (Json{{"trovJobNumbers", 1}}));
}

}  // namespace
}  // namespace trov
