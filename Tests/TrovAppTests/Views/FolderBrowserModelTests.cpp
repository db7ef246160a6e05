/*
 * Checks the folder browser: going down by folder, up by crumb, listing each place and making a
 * new folder in it. The browser does not own its place but reads and writes the crumbs through a
 * Binding, so the Rig holds them and a test can set them before loading. Fetches and creates are
 * parked in the Rig until the test answers, which lets answers arrive late or fail. What the
 * browser then publishes is read through shown().
 */
#include <gtest/gtest.h>

#include <deque>

#include "TrovApp/Views/FolderBrowserModel.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

using namespace trov;

namespace {

using Model = FolderBrowserModel;

// Holds every call until the test answers it.
struct Rig {
  Crumbs crumbs;
  std::string client = "Example Films";
  struct Fetch {
    std::string path;
    Model::Folders done;
  };
  // Open calls, oldest first; answer and fail always settle the front one.
  std::deque<Fetch> fetches;
  std::vector<std::string> creates;
  Model::Made made;
  // Declared last, so the members its lambdas reach are built before it and destroyed after it.
  // The lambdas hold this Rig's address, so a Rig must not be copied or moved.
  Model browser{Model::Ports{
                    .fetch =
                        [this](const std::string& path, Model::Folders done) {
                          fetches.push_back({path, done});
                        },
                    .create =
                        [this](const std::string& path, Model::Made done) {
                          creates.push_back(path);
                          made = done;
                        },
                    .clientName = [this] { return client; },
                },
                Model::Binding{[this] { return crumbs; }, [this](Crumbs c) { crumbs = c; }}};

  void answer(std::vector<TrovFolder> folders) {
    // Taken off the queue before done runs, because done can start a fetch of its own. Afterwards
    // the queue holds just the calls still open.
    auto call = fetches.front();
    fetches.pop_front();
    call.done(std::move(folders), nullptr);
  }
  void fail(std::exception_ptr error) {
    auto call = fetches.front();
    fetches.pop_front();
    call.done({}, error);
  }
  const Model::Browser& shown() const { return browser.browser.get(); }
};

std::vector<std::string> names(const Model::Browser& b) {
  std::vector<std::string> out;
  for (const auto& row : b.rows) out.push_back(row.name);
  return out;
}

}  // namespace

TEST(FolderBrowserModel, TrailChipsAndCrumbTaps) {
  Rig rig;
  rig.browser.load();
  ASSERT_EQ(rig.fetches.front().path, "");
  EXPECT_EQ(rig.shown().listing, Model::Listing::loading);
  rig.answer({{"Jobs"}, {"Old", "archive"}, {"Cold", "fridge"}});
  const auto& top = rig.shown();
  // The root crumb carries the client's name. The last crumb is ink and those before it are soft,
  // as the longer trail below shows.
  EXPECT_EQ(top.trail, (std::vector<Model::Crumb>{{"Example Films", Tone::ink}}));
  ASSERT_EQ(top.rows.size(), 3u);
  EXPECT_EQ(top.rows[0], (Model::Row{"Jobs"}));
  EXPECT_EQ(top.rows[1], (Model::Row{"Old", "Archive", true}));
  EXPECT_EQ(top.rows[2], (Model::Row{"Cold", "Fridge", false}));

  rig.browser.tapFolder("Jobs");
  // The top was listed already, so the browser asks only for the new place and the front call is
  // the right one.
  EXPECT_EQ(rig.fetches.front().path, "Jobs");
  rig.answer({{"Shoot", "archive"}});
  EXPECT_EQ(rig.shown().rows, (std::vector<Model::Row>{{"Shoot"}}));  // no chip below the top
  rig.browser.tapFolder("Shoot");
  rig.answer({});
  EXPECT_EQ(rig.shown().listing, Model::Listing::empty);
  EXPECT_EQ(rig.shown().message, "No folders yet");
  EXPECT_EQ(rig.shown().trail,
            (std::vector<Model::Crumb>{
                {"Example Films", Tone::soft}, {"Jobs", Tone::soft}, {"Shoot", Tone::ink}}));

  rig.browser.tapCrumb(1);  // the last one: same place, listed again
  EXPECT_EQ(rig.crumbs, (Crumbs{"Jobs", "Shoot"}));
  EXPECT_EQ(rig.fetches.front().path, "Jobs/Shoot");
  rig.answer({});
  // Indexes start below the root: 0 is Jobs and 1 is Shoot. The root has its own call, tapRoot.
  rig.browser.tapCrumb(0);
  EXPECT_EQ(rig.crumbs, (Crumbs{"Jobs"}));
  rig.answer({});
  // The name is asked for again when the trail is rebuilt, so a change after construction shows;
  // an empty name falls back to "Trov".
  rig.client = "";
  rig.browser.tapRoot();
  EXPECT_EQ(rig.crumbs, Crumbs{});
  EXPECT_EQ(rig.shown().trail.front(), (Model::Crumb{"Trov", Tone::ink}));
}

TEST(FolderBrowserModel, ALateListingForAnOldPlaceDoesNotReplaceTheList) {
  Rig rig;
  rig.browser.load();
  rig.browser.tapFolder("Jobs");  // before the top answered
  ASSERT_EQ(rig.fetches.size(), 2u);
  // The top's call is set aside so that the newer one for Jobs can be answered first.
  auto top = rig.fetches.front();
  rig.fetches.pop_front();
  rig.answer({{"Shoot"}});
  // No top listing yet: the browser asks for it too, and waits.
  ASSERT_EQ(rig.fetches.size(), 1u);
  EXPECT_EQ(rig.shown().listing, Model::Listing::loading);
  // This answer belongs to the top while the browser stands in Jobs. Its two folders go to
  // topFolders, and the rows stay as Jobs answered them.
  top.done({{"Jobs"}, {"Office"}}, nullptr);
  EXPECT_EQ(names(rig.shown()), std::vector<std::string>{"Shoot"});
  EXPECT_EQ(rig.browser.topFolders().size(), 2u);  // kept for the browser only
  rig.answer({{"Jobs"}});
  EXPECT_EQ(names(rig.shown()), std::vector<std::string>{"Shoot"});
}

TEST(FolderBrowserModel, BelowTheTopAnEmptyTopListIsFetchedQuietly) {
  Rig rig;
  // Set before load, so the browser opens below the top without ever having listed it.
  rig.crumbs = {"Jobs"};
  rig.browser.load();
  rig.answer({{"Shoot"}});
  ASSERT_EQ(rig.fetches.size(), 1u);
  EXPECT_EQ(rig.fetches.front().path, "");
  EXPECT_EQ(rig.shown().listing, Model::Listing::loading);
  // Only the side request for the top fails. The listing of Jobs had succeeded, so its rows appear
  // and topFolders just stays empty.
  rig.fail(std::make_exception_ptr(TrovAPIError::transport("offline")));
  EXPECT_EQ(rig.shown().listing, Model::Listing::rows);  // no error shown
  EXPECT_TRUE(rig.browser.topFolders().empty());
}

TEST(FolderBrowserModel, FailuresShowTheirSentence) {
  // Three sources of text: a 404 has a fixed sentence, another server error gives its own
  // description, and any other exception its what().
  struct Case {
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {std::make_exception_ptr(TrovAPIError::server(404)), "This trov does not list folders yet."},
      {std::make_exception_ptr(TrovAPIError::server(500, "Down for a moment.")),
       TrovAPIError::server(500, "Down for a moment.").errorDescription()},
      {std::make_exception_ptr(std::runtime_error("Disk on fire.")), "Disk on fire."},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.browser.load();
    // With the top known, the call that fails next is the listing of Jobs itself, not the quiet
    // request for the top, whose errors are not shown.
    rig.answer({{"Jobs"}});
    rig.browser.tapFolder("Jobs");
    rig.fail(c.error);
    EXPECT_EQ(rig.shown().listing, Model::Listing::error);
    EXPECT_EQ(rig.shown().message, c.text);
    rig.browser.load();  // the next listing clears it
    EXPECT_EQ(rig.shown().listing, Model::Listing::loading);
  }
}

TEST(FolderBrowserModel, MakingAFolder) {
  Rig rig;
  rig.crumbs = {"Jobs"};
  struct Case {
    std::string typed;
    bool enabled;
  } names[] = {{"", false}, {" \t ", false}, {" a/b ", true}, {"x", true}};
  for (const auto& c : names) {
    rig.browser.setNewName(c.typed);
    EXPECT_EQ(rig.shown().canMake, c.enabled) << c.typed;
  }
  rig.browser.setNewName("  ");
  rig.browser.makeFolder();  // blanks: nothing
  EXPECT_TRUE(rig.creates.empty());

  // The name is trimmed to "a/b" and its slash becomes a space, giving "Jobs/a b". A slash left in
  // would name a folder two levels down.
  rig.browser.setNewName(" a/b\t");
  rig.browser.makeFolder();
  rig.browser.makeFolder();  // a second Return while making
  EXPECT_EQ(rig.creates, std::vector<std::string>{"Jobs/a b"});
  EXPECT_EQ(rig.shown().makeTitle, "Making");
  EXPECT_FALSE(rig.shown().canMake);

  rig.made(std::nullopt, std::make_exception_ptr(TrovAPIError::server(409, "Taken.")));
  EXPECT_EQ(rig.shown().message, TrovAPIError::server(409, "Taken.").errorDescription());
  EXPECT_EQ(rig.shown().newName, " a/b\t");  // kept to correct
  EXPECT_EQ(rig.crumbs, Crumbs{"Jobs"});
  EXPECT_EQ(rig.shown().makeTitle, "New folder");

  // The retry needs no new typing: the failure kept the name and ended the making, which would
  // otherwise block this call.
  rig.browser.makeFolder();
  // The new place comes from the path in the answer, not from the name asked for. Here the folder
  // was made as "a b (2)", and going to "a b" would open a different one.
  rig.made("/Jobs/a b (2)/", nullptr);
  EXPECT_EQ(rig.crumbs, (Crumbs{"Jobs", "a b (2)"}));
  EXPECT_EQ(rig.shown().newName, "");
  EXPECT_EQ(rig.fetches.back().path, "Jobs/a b (2)");
  EXPECT_FALSE(rig.browser.making());
}

TEST(FolderBrowserModel, PathsAndCrumbs) {
  EXPECT_EQ(joinedPath({}), "");
  EXPECT_EQ(joinedPath({"a", "b"}), "a/b");
  // Empty parts are dropped, so stray slashes never make a nameless crumb and "/" alone means the
  // top.
  EXPECT_EQ(crumbsOf("//a//b/"), (Crumbs{"a", "b"}));
  EXPECT_EQ(crumbsOf("/"), Crumbs{});
}
