#include <gtest/gtest.h>

#include "../App/ModelRig.hpp"
#include "TrovApp/Views/ServerFieldModel.hpp"

using namespace trov;

TEST(ServerFieldModel, CommitsOnlyAChangedWebAddress) {
  struct Case {
    std::string typed;
    bool wrong;
    std::string saved;  // the saved address afterwards
    std::string draft;
  };
  const std::string before = "https://trov.films.example";
  const std::vector<Case> cases = {
      {"", true, before, ""},
      {"trov.example", true, before, "trov.example"},
      {"ftp://trov.example", true, before, "ftp://trov.example"},
      {"http://10.0.0.5:8080", false, "http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"HTTPS://Trov.Example", false, "HTTPS://Trov.Example", "HTTPS://Trov.Example"},
      {"  https://other.example\n", false, "https://other.example", "https://other.example"},
  };
  for (const auto& c : cases) {
    test::ModelRig rig;
    auto& model = rig.start();
    model.changeSettings([&](AppSettings& s) { s.serverURL = before; });
    ServerFieldModel field(model);
    field.shown();
    EXPECT_EQ(field.draft(), before);
    field.edit(c.typed);
    field.commit();
    EXPECT_EQ(field.wrong(), c.wrong) << c.typed;
    EXPECT_EQ(model.settings().serverURL, c.saved) << c.typed;
    EXPECT_EQ(field.draft(), c.draft) << c.typed;
    if (c.wrong) {
      field.edit(c.typed + "x");
      EXPECT_FALSE(field.wrong());  // the hint goes on the next change
    }
  }
}

TEST(ServerFieldModel, TheSameAddressSavesNothingAndDefaultSavesAtOnce) {
  test::ModelRig rig;
  auto& model = rig.start();
  int changes = 0;
  auto watching = model.observeSettings([&](const AppSettings&) { ++changes; });
  const int before = changes;
  ServerFieldModel field(model);
  field.shown();
  field.commit();
  EXPECT_EQ(changes, before);
  field.useDefault();  // the default is saved already
  EXPECT_EQ(changes, before);

  model.changeSettings([&](AppSettings& s) { s.serverURL = "https://other.example"; });
  const int after = changes;
  field.useDefault();
  EXPECT_EQ(field.draft(), std::string(AppSettings::builtInServer));
  EXPECT_EQ(model.settings().serverURL, std::string(AppSettings::builtInServer));
  EXPECT_EQ(changes, after + 1);
}
