/*
 * Drives a ServerFieldModel over settings held in a plain struct, with no app model behind it. A
 * test loads the field with shown(), works on its draft, then looks at both the draft and the
 * settings. The ports lend the field those settings to read and apply its changes to them, so the
 * saved address and the number of saves can be checked directly.
 */
#include <gtest/gtest.h>

#include "TrovApp/Views/ServerFieldModel.hpp"

using namespace trov;

namespace {

// The settings the field reads and saves, with a count of the saves.
struct SavedSettings {
  AppSettings settings;
  int saves = 0;

  // Both closures hold this, so the struct must stay in place and outlive the field that uses its
  // ports.
  SettingsPorts ports() {
    return {.get = [this]() -> const AppSettings& { return settings; },
            .change =
                [this](const SettingsPorts::Change& change) {
                  change(settings);
                  ++saves;
                }};
  }
};

}  // namespace

TEST(ServerFieldModel, CommitsOnlyAChangedWebAddress) {
  struct Case {
    std::string typed;
    bool wrong;
    std::string saved;  // the saved address afterwards
    std::string draft;
  };
  const std::string before = "https://trov.films.example";
  // Refused text stays in the draft for the person to mend, and the saved address is left alone.
  // Accepted text loses the spaces and line break around it but keeps its capitals.
  const std::vector<Case> cases = {
      {"", true, before, ""},
      {"trov.example", true, before, "trov.example"},
      {"ftp://trov.example", true, before, "ftp://trov.example"},
      {"http://10.0.0.5:8080", false, "http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"HTTPS://Trov.Example", false, "HTTPS://Trov.Example", "HTTPS://Trov.Example"},
      {"  https://other.example\n", false, "https://other.example", "https://other.example"},
  };
  for (const auto& c : cases) {
    SavedSettings saved;
    saved.settings.serverURL = before;
    ServerFieldModel field(saved.ports());
    field.shown();
    EXPECT_EQ(field.draft(), before);
    field.edit(c.typed);
    field.commit();
    EXPECT_EQ(field.wrong(), c.wrong) << c.typed;
    EXPECT_EQ(saved.settings.serverURL, c.saved) << c.typed;
    EXPECT_EQ(field.draft(), c.draft) << c.typed;
    if (c.wrong) {
      field.edit(c.typed + "x");
      EXPECT_FALSE(field.wrong());  // the hint goes on the next change
    }
  }
}

TEST(ServerFieldModel, TheSameAddressSavesNothingAndDefaultSavesAtOnce) {
  SavedSettings saved;
  ServerFieldModel field(saved.ports());
  field.shown();
  field.commit();
  EXPECT_EQ(saved.saves, 0);
  field.useDefault();  // the default is saved already
  EXPECT_EQ(saved.saves, 0);

  // The settings change without the field being told. The saved address now differs from the
  // default, so the same call that saved nothing above saves once here.
  saved.settings.serverURL = "https://other.example";
  field.useDefault();
  EXPECT_EQ(field.draft(), std::string(AppSettings::builtInServer));
  EXPECT_EQ(saved.settings.serverURL, std::string(AppSettings::builtInServer));
  EXPECT_EQ(saved.saves, 1);
}
