/*
 * Pins down how settings are read from and written to their stored JSON, what new ones start with,
 * and how server addresses, the upload limit and the server's source are interpreted. Reading is
 * all or nothing: one bad or missing required key refuses the whole value, while unknown keys are
 * ignored. The helper builds a valid text that most refused cases damage in one place, so a
 * refusal points at that place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Json.hpp"
#include "TrovApp/App/AppSettings.hpp"

using namespace trov;

namespace {

// A stored value with every required key; `extra` is spliced in.
std::string stored(const std::string& extra = "", const std::string& finderOn = "false") {
  // `extra` follows the last key directly, so it must begin with a comma. `finderOn` goes in
  // without quotes and so has to be a JSON literal such as true.
  return R"({"serverURL":"https://a.example","limitOn":true,"limitMBps":5,)"
         R"("officeHours":{"onlyOutside":true,"startMinute":480,"endMinute":1020},)"
         R"("deviceName":"Desk","clientName":"Acme","email":"a@b.c","finderOn":)" +
         finderOn + R"(,"finderRoot":"")" + extra + "}";
}

}  // namespace

TEST(AppSettings, ReadsTheStoredValueOrNothingAtAll) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    bool readable;
  };
  // The first "true" in the text belongs to limitOn, which is why replacing it tests that key. The
  // 17 characters taken out are exactly the endMinute pair with its leading comma. Each replace
  // calls the helper twice, which works because both calls give the same text. For an optional
  // key, null reads as absent, but a wrong type refuses everything.
  const Case cases[] = {
      {"all required keys", stored(), true},
      {"nothing stored", std::nullopt, false},
      {"not JSON", "{settings", false},
      {"not an object", "[]", false},
      {"finderOn missing",
       R"({"serverURL":"https://a.example","limitOn":false,"limitMBps":20,)"
       R"("officeHours":{"onlyOutside":false,"startMinute":540,"endMinute":1050},)"
       R"("deviceName":"D","clientName":"","email":"","finderRoot":""})",
       false},
      {"limitOn a string", stored().replace(stored().find("true"), 4, "\"yes\""), false},
      {"office hours incomplete", stored().replace(stored().find(R"(,"endMinute":1020)"), 17, ""),
       false},
      {"an optional of the wrong type", stored(R"(,"autoUpdate":"yes")"), false},
      {"an unknown answer for a volume", stored(R"(,"rememberedVolumes":{"U":"maybe"})"), false},
      {"unknown keys", stored(R"(,"colour":"blue")"), true},
      {"an optional set to null", stored(R"(,"autoUpdate":null)"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppSettings::fromStored(c.bytes).has_value(), c.readable) << c.name;
  }

  const auto read = AppSettings::fromStored(
      stored(R"(,"finderFolders":["B","A"],"rememberedVolumes":{"U1":"never","U2":"ask"},)"
             R"("ingestPlaces":{"U1":"Cards/1"},"diagnosticsOff":false)"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->limitMBps, 5.0);
  EXPECT_EQ(read->officeHours, (OfficeHours{true, 480, 1020}));
  EXPECT_FALSE(read->finderOn);
  EXPECT_EQ(read->finderFolders, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(read->rememberedVolumes->at("U2"), VolumeRules::Answer::ask);
  EXPECT_EQ(read->ingestPlaces->at("U1"), "Cards/1");
  EXPECT_EQ(read->diagnosticsOff, false);
  // Absent optionals read as none: automatic updates and diagnostics on.
  EXPECT_FALSE(read->autoUpdate);
  EXPECT_FALSE(read->finderChosen);
}

TEST(AppSettings, WritesOptionalsOnlyWhenSetAndReadsBackTheSameValue) {
  AppSettings settings = AppSettings::defaults("Studio");
  auto text = settings.stored();
  ASSERT_TRUE(text);
  const Json j = json::parse(*text);
  EXPECT_FALSE(j.contains("diagnosticsOff"));
  EXPECT_FALSE(j.contains("finderFolders"));
  // The nine required keys and nothing else; a new optional that is written while unset would
  // raise the count.
  EXPECT_EQ(j.size(), 9u);

  settings.diagnosticsOff = false;
  // A list that is set but empty differs from no list, and the round trip below has to keep that
  // difference.
  settings.finderFolders = std::vector<std::string>{};
  settings.rememberedVolumes = {{{"U", VolumeRules::Answer::never}}};
  text = settings.stored();
  EXPECT_EQ(json::parse(*text).at("diagnosticsOff"), false);
  EXPECT_EQ(AppSettings::fromStored(text), settings);

  // JSON has no number for infinity, so stored() gives nothing at all instead of a text that could
  // not be read back.
  settings.limitMBps = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(settings.stored()) << "a value JSON cannot hold is not stored";
}

TEST(AppSettings, NewValuesTakeTheDefaults) {
  const auto settings = AppSettings::defaults("Studio");
  EXPECT_EQ(settings.deviceName, "Studio");
  EXPECT_EQ(settings.serverURL, AppSettings::builtInServer);
  EXPECT_TRUE(AppSettings::isServer(settings.serverURL));
  EXPECT_FALSE(settings.limitOn);
  EXPECT_EQ(settings.limitMBps, 20.0);
  EXPECT_EQ(settings.officeHours, (OfficeHours{false, 540, 1050}));
  EXPECT_TRUE(settings.finderOn);
  // A missing and an empty name both fall back, so the device name is not left blank.
  EXPECT_EQ(AppSettings::defaults(std::nullopt).deviceName, "This computer");
  EXPECT_EQ(AppSettings::defaults("").deviceName, "This computer");
}

TEST(AppSettings, ServiceAddresses) {
  // The scheme is compared without regard to case, and blanks and line breaks around the address
  // are ignored. Plain http is accepted, but a scheme without a host is not.
  const std::pair<const char*, bool> cases[] = {
      {"https://trov.example.com", true},
      {"HTTPS://trov.example.com", true},
      {"  http://127.0.0.1:8765/\n", true},
      {"ftp://trov.example.com", false},
      {"https://", false},
      {"trov.example.com", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(AppSettings::isServer(text), ok) << text;
}

TEST(AppSettings, UploadLimitInBytesPerSecond) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    bool on;
    double mbps;
    std::int64_t applied;  // a change of the settings
    std::int64_t atStart;  // as read at start-up
  };
  // One MB is 1,000,000 bytes, and 0 stands for no limit. A changed setting is raised to at least
  // 100,000, so 0.05 gives 100,000, while start-up takes the plain product, 50,000. Both stop at 9
  // * 10^18, just below the largest int64, because converting a larger double would be undefined.
  // NaN becomes the minimum in one and 0 in the other.
  const Case cases[] = {
      {false, 20.0, 0, 0},
      {true, 20.0, 20'000'000, 20'000'000},
      {true, 0.05, 100'000, 50'000},
      {true, -3.0, 100'000, -3'000'000},
      {true, 1e300, 9'000'000'000'000'000'000, 9'000'000'000'000'000'000},
      {true, inf, 9'000'000'000'000'000'000, 9'000'000'000'000'000'000},
      {true, -inf, 100'000, -9'000'000'000'000'000'000},
      {true, nan, 100'000, 0},
  };
  for (const auto& c : cases) {
    AppSettings settings;
    settings.limitOn = c.on;
    settings.limitMBps = c.mbps;
    EXPECT_EQ(settings.limitBytesPerSecond(), c.applied) << c.mbps;
    EXPECT_EQ(settings.startupLimitBytesPerSecond(), c.atStart) << c.mbps;
  }
}

TEST(AppSettings, ServerSourceRawValues) {
  for (auto s : {ServerSource::builtIn, ServerSource::environment, ServerSource::argument})
    EXPECT_EQ(serverSourceFrom(rawValue(s)), s);
  EXPECT_EQ(rawValue(ServerSource::builtIn), "built in");
  EXPECT_EQ(rawValue(ServerSource::environment), "TROV_SERVER");
  EXPECT_EQ(rawValue(ServerSource::argument), "--server");
  // The match is exact: a capital letter is enough to refuse it.
  EXPECT_FALSE(serverSourceFrom("Built in"));
}
