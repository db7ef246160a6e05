/*
 * Logs through a Logger into a MemoryLog sink, then checks the stored records: public arguments
 * replace their {} placeholders as text, while private ones appear only as a masked hash.
 */
#include <gtest/gtest.h>

#include "Platform/Logger.hpp"

namespace trov {
namespace {

TEST(Logger, PutsPublicArgumentsInAndPrivateOnesOnlyAsAHash) {
  auto sink = std::make_shared<MemoryLog>();
  const Logger log("example.trov.mac", "finder", sink);
  log.info("action {} on {}, done {}", publicArg("copy"), publicArg(3), publicArg(true));
  log.error("binned {} then {} and {}", privateArg("Jobs/secret.pdf"),
            privateArg("Jobs/secret.pdf"), privateArg("Jobs/other.pdf"));
  // One argument for two placeholders: the second {} stays in the message as it is.
  log.info("left {} {}", publicArg("alone"));

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (LogRecord{LogLevel::info, "example.trov.mac", "finder",
                                   "action copy on 3, done true"}));
  EXPECT_EQ(records[1].level, LogLevel::error);
  EXPECT_EQ(records[2].message, "left alone {}");

  // The same value gives the same hash within the process, another value another.
  const std::string& hidden = records[1].message;
  EXPECT_EQ(hidden.find("secret"), std::string::npos);
  const std::string mark = "<mask.hash: '";
  std::vector<std::string> hashes;
  for (auto at = hidden.find(mark); at != std::string::npos; at = hidden.find(mark, at + 1))
    hashes.push_back(hidden.substr(at, hidden.find('>', at) - at + 1));
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_NE(hashes[0], hashes[2]);
  // Thirteen characters of mark, sixteen of hash and two to close make 31; the last is the '>'
  // that ended the substring.
  EXPECT_EQ(hashes[0].size(), mark.size() + 16 + 2);
}

}  // namespace
}  // namespace trov
