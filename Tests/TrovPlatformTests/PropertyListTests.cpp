#include <gtest/gtest.h>

#include "Platform/PropertyList.hpp"

using namespace trov;

TEST(PropertyList, ReadsXml) {
  const auto plist = parsePropertyList(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleVersion</key><string>1.4 &amp; more</string>
  <key>Count</key><integer>-3</integer>
  <key>List</key><array><string>Trov</string><true/></array>
</dict>
</plist>)");
  ASSERT_TRUE(plist);
  ASSERT_TRUE(plist->find("CFBundleVersion"));
  EXPECT_EQ(*plist->find("CFBundleVersion")->string(), "1.4 & more");
  EXPECT_EQ(plist->find("Count")->kind, PropertyList::Kind::integer);
  EXPECT_EQ(plist->find("Count")->integer, -3);
  EXPECT_EQ(plist->find("Count")->string(), nullptr);
  ASSERT_EQ(plist->find("List")->items.size(), 2u);
  EXPECT_TRUE(plist->find("List")->items[1].boolean);
  EXPECT_EQ(plist->find("Missing"), nullptr);
}

TEST(PropertyList, ReadsBinary) {
  // bplist00 of {"A": "b"}: a dictionary of one entry, two ASCII strings.
  const std::string bytes(
      "bplist00\xD1\x01\x02\x51\x41\x51\x62\x08\x0B\x0D\x00\x00\x00\x00\x00\x00\x01\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x0F",
      50);
  const auto plist = parsePropertyList(bytes);
  ASSERT_TRUE(plist);
  ASSERT_TRUE(plist->find("A"));
  EXPECT_EQ(*plist->find("A")->string(), "b");
}

TEST(PropertyList, NothingForWhatDoesNotParse) {
  EXPECT_FALSE(parsePropertyList(""));
  EXPECT_FALSE(parsePropertyList("not a property list"));
  EXPECT_FALSE(parsePropertyList("<plist><dict><key>a</key>"));
  EXPECT_FALSE(readPropertyList("/nonexistent/Info.plist"));
}
