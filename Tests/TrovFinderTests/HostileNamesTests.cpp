// Names from the trov that no folder can hold, as the service hands them
// out, shown through a real mount.
#include <sys/xattr.h>

#include <set>

#include "MountRig.hpp"
#include "Platform/Json.hpp"

namespace trov {
namespace {

// Lists a mounted folder whose contents the service's scripted answer dictates, and checks that
// each awkward name comes out as one usable entry. The fault must be in place before the mount
// lists the folder. Each listed path is then looked up again for its id attribute, and the ids are
// compared with those scripted.
std::optional<std::string> trovIdAt(const std::filesystem::path& path) {
  char buffer[256];
  const ssize_t got = ::lgetxattr(path.c_str(), "user.trov.id", buffer, sizeof buffer);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(got));
}

TEST(HostileNames, NeverReachTheKernelRawAndCollidingNamesBothStay) {
  test::TrovRig rig;
  const auto connection = SharedStore::read(rig.group);
  ASSERT_TRUE(connection);
  const std::int64_t root = connection->rootID;
  // The service refuses such names on upload, so its answer is scripted.
  Json items = Json::array();
  // The explicit length 5 keeps the NUL inside the last name; a plain literal would end at "nul".
  // 9006 and 9007 spell the same accented word composed and decomposed.
  const std::vector<std::pair<std::int64_t, std::string>> names = {
      {9001, "a/b"},
      {9002, ".."},
      {9003, "."},
      {9004, ""},
      {9005, "a%2Fb"},
      {9006, "caf\xC3\xA9"},
      {9007, "cafe\xCC\x81"},
      {9008, std::string(300, 'x')},
      {9009, std::string("nul\0l", 5)},
  };
  for (const auto& [id, name] : names)
    items.push_back({{"id", id}, {"name", name}, {"parent", root}, {"size", 3}});
  const Json fault = {{"method", "GET"},
                      {"path", "/api/items/" + std::to_string(root)},
                      {"times", 50},
                      {"status", 200},
                      {"body", {{"items", items}, {"cursor", ""}, {"more", false}}}};
  rig.service.addFault(fault.dump());

  const auto domain = rig.registry.add("trov-test", "Example Films");
  FuseDomainMount::Options options;
  options.changesEvery = std::chrono::hours(1);
  FuseDomainMount mount(domain, rig.maker(), options);
  if (const auto why = test::mountOrWhy(mount)) GTEST_SKIP() << *why;

  std::set<std::string> ids;
  std::set<std::string> entries;
  std::error_code error;
  // If the folder can't be opened, the loop runs zero times and `error` is checked below.
  for (const auto& entry : std::filesystem::directory_iterator(domain.visibleFolder, error)) {
    const std::string name = entry.path().filename().string();
    entries.insert(name);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    // Linux limits a name to 255 bytes, so the 300-byte one can't pass unshortened.
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_NE(name, "..");
    EXPECT_NE(name, ".");
    // Every entry can be looked up by the name it was listed under.
    const auto id = trovIdAt(entry.path());
    EXPECT_TRUE(id) << name;
    if (id) ids.insert(*id);
  }
  EXPECT_FALSE(error) << error.message();
  // Entries that share a name collapse in the set, and the iterator skips "." and "..", so either
  // case leaves fewer than nine.
  EXPECT_EQ(entries.size(), names.size()) << ::testing::PrintToString(entries);
  std::set<std::string> expected;
  for (const auto& [id, name] : names) expected.insert(std::to_string(id));
  // Two entries resolving to one item would leave an id out.
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(entries.count("a%2Fb")) << ::testing::PrintToString(entries);
}

}  // namespace
}  // namespace trov
