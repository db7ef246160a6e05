/*
 * Checks that property lists in XML and binary form parse into the same kind of tree, looked up
 * with find(), and that malformed input gives nothing. Binary input is either spelled out byte by
 * byte or built by binaryDictionary, which lays out the header, three objects, their offset table
 * and the trailer. The built form lets the tests place a NUL inside a key or a value.
 */
#include <gtest/gtest.h>

#include "Platform/PropertyList.hpp"

using namespace trov;

namespace {

// bplist00 of a dictionary of one entry whose key and value are UTF-16
// strings (of under 15 code units each).
std::string binaryDictionary(const std::u16string& key, const std::u16string& value) {
  std::string out = "bplist00";
  std::string offsets;
  const auto add = [&](const std::string& object) {
    // The offset is noted before the object is appended, so it points at the object's marker. For
    // the key "k" the offsets are 8, 11 and 14. One byte each is enough only while the whole list
    // stays short.
    offsets += static_cast<char>(out.size());
    out += object;
  };
  const auto utf16 = [](const std::u16string& text) {
    // The high half of the marker says UTF-16 string and the low half is the length; 15 there
    // would mean that the length follows separately, hence the limit of 14 units.
    std::string object(1, static_cast<char>(0x60 | text.size()));
    for (char16_t unit : text) {
      // Code units are stored high byte first.
      object += static_cast<char>(unit >> 8);
      object += static_cast<char>(unit & 0xFF);
    }
    return object;
  };
  add("\xD1\x01\x02");  // the dictionary: key object 1, value object 2
  add(utf16(key));
  add(utf16(value));
  // Taken before the offsets are appended, since this is where their table begins.
  const char tableAt = static_cast<char>(out.size());
  out += offsets;
  // Trailer: offset and reference sizes of one byte, 3 objects, the first
  // at the top, then where the offset table starts.
  out += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x03" + std::string(8, '\0');
  out += std::string(7, '\0') + tableAt;
  return out;
}

}  // namespace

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

// The length of 50 is given because the literal holds NUL bytes: 15 for header and objects, 3
// offsets and a trailer of 32.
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

TEST(PropertyList, ANulByteInAKeyReadsAsNothingAndInAStringIsKept) {
  const auto plain = parsePropertyList(binaryDictionary(u"K\u00e9y", u"v"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->find("K\xC3\xA9y"));
  EXPECT_EQ(*plain->find("K\xC3\xA9y")->string(), "v");

  // Four code units become five bytes, as U+00E9 takes two in UTF-8.
  const auto nulInValue =
      parsePropertyList(binaryDictionary(u"k", std::u16string(u"\u00e9x\0y", 4)));
  ASSERT_TRUE(nulInValue);
  EXPECT_EQ(*nulInValue->find("k")->string(), std::string("\xC3\xA9x\0y", 5));

  EXPECT_FALSE(parsePropertyList(binaryDictionary(std::u16string(u"\u00e9\0b", 3), u"v")));
}
