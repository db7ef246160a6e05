/*
 * Covers the lookup from file extension to content type: parsing glob lines into a table, merging
 * that table behind the built-in one, and telling file content from folders.
 */
#include <gtest/gtest.h>

#include "Platform/FileProvider/ContentType.hpp"

namespace trov {
namespace {

TEST(ContentTypes, ReadsPlainExtensionGlobsHighestWeightFirst) {
  // Each usable line holds a weight, a type and a pattern, split by colons. Comments, malformed
  // lines, patterns without a plain extension and inode types must not stop the rest from being
  // read.
  const auto table = ContentTypes::fromGlobs(
      "# comment\n"
      "80:text/x-special:*.pdf\n"
      "50:application/pdf:*.pdf\n"
      "50:text/x-c++src:*.C:cs\n"
      "50:application/x-core:core\n"
      "50:text/x-any:*.[ch]\n"
      "50:inode/x-odd:*.odd\n"
      "broken line\n"
      "50:image/png:*.PNG");
  // Two lines claim pdf, and weight 80 beats 50.
  EXPECT_EQ(table.typeForExtension("pdf"), ContentType{"text/x-special"});
  EXPECT_EQ(table.typeForExtension("png"), ContentType{"image/png"});
  // Letter case is ignored on both sides: the pattern was *.PNG.
  EXPECT_EQ(table.typeForExtension("Png"), ContentType{"image/png"});
  EXPECT_EQ(table.typeForExtension("c"), std::nullopt);    // case-sensitive glob left out
  EXPECT_EQ(table.typeForExtension("odd"), std::nullopt);  // not file content
  EXPECT_EQ(table.typeForExtension(""), std::nullopt);
  EXPECT_EQ(table.size(), 3u);
}

TEST(ContentTypes, TheBuiltInTableComesFirst) {
  const auto builtIn = ContentTypes::builtIn();
  EXPECT_EQ(builtIn.typeForExtension("pdf"), ContentType{"application/pdf"});
  EXPECT_EQ(builtIn.typeForExtension("JPG"), ContentType{"image/jpeg"});
  EXPECT_EQ(builtIn.typeForExtension("nothing-known"), std::nullopt);

  auto merged = ContentTypes::builtIn();
  // Adding only fills gaps: pdf keeps its built-in type, while newext is taken over.
  merged.addMissing(ContentTypes::fromGlobs("50:text/x-other:*.pdf\n50:text/x-new:*.newext"));
  EXPECT_EQ(merged.typeForExtension("pdf"), ContentType{"application/pdf"});
  EXPECT_EQ(merged.typeForExtension("newext"), ContentType{"text/x-new"});

  EXPECT_EQ(ContentTypes::shared().typeForExtension("pdf"), ContentType{"application/pdf"});
  EXPECT_GE(ContentTypes::shared().size(), builtIn.size());
}

TEST(ContentType, OnlyFileContentConformsToData) {
  EXPECT_TRUE(ContentType::data().conformsToData());
  EXPECT_TRUE(ContentType{"application/pdf"}.conformsToData());
  EXPECT_FALSE(ContentType::folder().conformsToData());
}

}  // namespace
}  // namespace trov
