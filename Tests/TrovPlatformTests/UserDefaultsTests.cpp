/*
 * Writes settings through one JsonFileUserDefaults and reads them through another on the same
 * file, which stands in for a restart. The other tests cover damaged content, where an unreadable
 * entry counts as absent, and a file that cannot be written, where the value still holds in
 * memory.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Platform/UserDefaults.hpp"
#include "Support/TempDir.hpp"

using namespace trov;

TEST(JsonFileUserDefaults, EveryTypeComesBackAsItWasSetAfterARestart) {
  test::TempDir dir;
  const auto file = JsonFileUserDefaults::defaultPath(Folders::under(dir.path()), "Trov");
  // The 123 ms show that fractions of a second survive. The check below allows a microsecond for
  // rounding.
  const Date when = Date{std::chrono::milliseconds(1'700'000'000'123)};
  {
    // The block ends this object's life before the file is opened again, so the values below can
    // only come from disk.
    JsonFileUserDefaults defaults(file);
    defaults.set("flag", true);
    defaults.set("count", std::int64_t{-42});
    defaults.set("ratio", 2.5);
    defaults.set("name", std::string("Trov"));
    defaults.set("at", when);
    // Every length modulo three, and bytes that are not text.
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"),
                              std::string("abc"), std::string("\0\xff\x80q", 4)})
      defaults.set("data" + std::to_string(bytes.size()), UserDefaults::Data{bytes});
    defaults.set("gone", true);
    // Setting nullopt removes the key.
    defaults.set("gone", std::nullopt);
  }
  EXPECT_EQ(test::modeOf(file), 0600u);
  EXPECT_EQ(test::modeOf(file.parent_path()), 0700u);

  JsonFileUserDefaults again(file);
  EXPECT_EQ(again.boolean("flag"), true);
  EXPECT_EQ(again.value("count"), UserDefaults::Value(std::int64_t{-42}));
  EXPECT_EQ(again.value("ratio"), UserDefaults::Value(2.5));
  EXPECT_EQ(again.string("name"), "Trov");
  ASSERT_TRUE(again.date("at"));
  EXPECT_NEAR(std::chrono::duration<double>(*again.date("at") - when).count(), 0, 1e-6);
  EXPECT_EQ(again.data("data0"), "");
  EXPECT_EQ(again.data("data2"), "ab");
  EXPECT_EQ(again.data("data3"), "abc");
  // The length is given because the bytes begin with a zero, which would otherwise end the string
  // at once.
  EXPECT_EQ(again.data("data4"), std::string("\0\xff\x80q", 4));
  EXPECT_FALSE(again.value("gone"));
  // A typed read of another type gives nothing.
  EXPECT_FALSE(again.data("name"));
  EXPECT_FALSE(again.date("ratio"));
}

TEST(JsonFileUserDefaults, WhatCannotBeReadCountsAsAbsent) {
  test::TempDir dir;
  // Each entry is an object whose key names the type. The bad ones fail differently: text that is
  // not base64, an unknown type, and a string where a bool belongs. None of them takes "good" down
  // with it.
  const auto file =
      dir.write("defaults.json", R"({"good":{"string":"kept"},"bad":{"data":"not base64!"},)"
                                 R"("odd":{"colour":1},"wrong":{"bool":"yes"}})");
  JsonFileUserDefaults defaults(file);
  EXPECT_EQ(defaults.string("good"), "kept");
  EXPECT_FALSE(defaults.value("bad"));
  EXPECT_FALSE(defaults.value("odd"));
  EXPECT_FALSE(defaults.value("wrong"));

  const auto damaged = dir.write("damaged.json", "{not json");
  EXPECT_FALSE(JsonFileUserDefaults(damaged).value("good"));
}

TEST(JsonFileUserDefaults, AValueThatCannotBeWrittenIsKeptForTheRun) {
  test::TempDir dir;
  // A plain file in the folder's place makes creating the folder fail whatever rights the test
  // runs with.
  dir.write("blocked", "a file where the folder should be");
  JsonFileUserDefaults defaults(dir / "blocked" / "defaults.json");
  defaults.set("name", std::string("Trov"));
  EXPECT_EQ(defaults.string("name"), "Trov");
}
