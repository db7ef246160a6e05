// The windows and sheets wired to a live model, offscreen: clicks and keys
// reach the model, and what the model publishes reaches the screen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "../TrovAppTests/App/ModelRig.hpp"
#include "QtTestApp.hpp"
#include "TrovApp/Views/ActivityWindowModel.hpp"
#include "TrovApp/Views/IngestDoneModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovUI/ActivityHistoryRow.hpp"
#include "TrovUI/ActivityParts.hpp"
#include "TrovUI/ActivityWindowView.hpp"
#include "TrovUI/DropSheetView.hpp"
#include "TrovUI/FolderBrowserView.hpp"
#include "TrovUI/IngestDoneView.hpp"
#include "TrovUI/IngestSheetView.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// The folders the service lists: one level below the top.
class FolderAPI : public test::ScriptedAPI {
 public:
  // The answer depends on the path alone: the empty path is the top, "Jobs" holds "Shoot", and a
  // deeper path such as "Jobs/Shoot" gets an empty list, so browsing ends there. Tests find the
  // resulting buttons by these names, so renaming a folder here breaks them.
  std::vector<TrovFolder> folders(const std::string& path, std::stop_token) override {
    if (path.empty()) return {{"Jobs"}, {"Old", "archive"}};
    if (path == "Jobs") return {{"Shoot"}};
    return {};
  }
};

struct Rig : test::ModelRig {
  // The token, the network state and the client factory must be in place before a test calls
  // start(). The factory captures this, so a Rig has to stay where it was built.
  Rig() {
    process.environment["TROV_TOKEN"] = "device-token";
    network.set(PathStatus::satisfied);
    clientFor = [this](const MadeClient&) { return folders; };
  }
  // Every client the factory makes is this one object, so a test can set a handler on it, as the
  // ingest test does, and see the model's calls arrive there. Default member initialisers run
  // before the constructor body, so it exists by the time the factory is set.
  std::shared_ptr<FolderAPI> folders = std::make_shared<FolderAPI>();
};

template <class W = QWidget>
W* named(QWidget& root, const QString& name) {
  return root.findChild<W*>(name);
}

// The search goes through the whole widget tree and does not ask whether a label is visible. A
// label waiting for deleteLater() is still counted until its deferred delete is handled.
std::vector<QString> labelsOf(QWidget& root) {
  std::vector<QString> texts;
  for (auto* label : root.findChildren<QLabel*>()) texts.push_back(label->text());
  return texts;
}

// The match is on the whole text, not a part of it: "Grade" would not find "Put Grade.mov".
bool shows(QWidget& root, const QString& text) {
  for (const auto& t : labelsOf(root))
    if (t == text) return true;
  return false;
}

// The one folder argument fills both place and folder, which is why it is copied and not moved.
// With nullopt both stay empty.
ActivityEntry entry(Date at, std::string text, std::string kind,
                    std::optional<std::string> folder) {
  ActivityEntry e;
  e.at = at;
  e.text = std::move(text);
  e.kind = std::move(kind);
  e.place = folder;
  e.folder = folder;
  return e;
}

}  // namespace

TEST(ActivityFlow, SearchFiltersCopiedAndShowInFinder) {
  test::qtApp();
  Rig rig;
  auto& model = rig.start();
  model.setConnected(true);
  const Date now = rig.clock.now();
  ActivityWindowModel::Ports ports = activityWindowPorts(model);
  // Just the history read is replaced; the other ports still lead to the live model, which the
  // Finder check below depends on. The requested date is ignored, so the same two entries come
  // back for any range.
  ports.read = [&](Date) {
    return std::vector<ActivityEntry>{entry(now, "Put Grade.mov", "put", "Jobs/Grade"),
                                      entry(now, "Opened notes.txt", "open", std::nullopt)};
  };
  // The model is declared before the view that refers to it, so it is destroyed after the view.
  ActivityWindowModel window(std::move(ports));
  ActivityWindowView view(window);
  view.resize(900, 640);
  view.show();
  QApplication::processEvents();
  EXPECT_TRUE(shows(view, "Put Grade.mov"));
  EXPECT_TRUE(shows(view, "Opened notes.txt"));

  // Lower-case "grade" has to find "Put Grade.mov", so this also pins down that the search ignores
  // case.
  QTest::keyClicks(view.searchField(), "grade");
  QApplication::processEvents();
  EXPECT_TRUE(shows(view, "Put Grade.mov"));
  EXPECT_FALSE(shows(view, "Opened notes.txt"));
  // The keys are added to what the field already holds, making "gradezz", which is the text the
  // message quotes.
  QTest::keyClicks(view.searchField(), "zz");
  QApplication::processEvents();
  EXPECT_TRUE(shows(view, "Nothing here matches \u201Cgradezz\u201D."));
  view.findChild<QAbstractButton*>("clearSearch")->click();
  QApplication::processEvents();
  EXPECT_TRUE(shows(view, "Opened notes.txt"));

  // A row's place link reveals its folder through the Finder mount.
  auto* row = view.findChildren<HistoryRowView*>().front();
  row->findChild<QAbstractButton*>("place")->click();
  EXPECT_EQ(rig.finder->shown, std::vector<std::string>{"Jobs/Grade"});
  // Hover is set by hand, so the check does not depend on where a pointer happens to be.
  row->setHovered(true);
  EXPECT_TRUE(row->offersShow());

  view.findChild<QAbstractButton*>("Going now")->click();
  QApplication::processEvents();
  EXPECT_TRUE(shows(view, "Nothing is going up right now."));

  view.copyButton()->click();
  EXPECT_EQ(view.copyButton()->text(), "Copied");
  // Moving the rig's queue forward two seconds runs the timer that restores the label, with no
  // real waiting.
  rig.queue.advance(2s);
  EXPECT_EQ(view.copyButton()->text(), "Copy details for support");
}

// A long place keeps both ends and loses its middle; the whole is the tip.
TEST(ActivityFlow, ALongPlaceIsShortenedInTheMiddle) {
  test::qtApp();
  HistoryRowModel model;
  model.text = "Put Grade.mov";
  model.place = "Jobs/2026/Acme summer campaign/Shoot day two/Rushes/Camera A/Grade";
  model.folder = model.place;
  model.time = "15:00";
  HistoryRowView row(model, [](const std::string&) {});
  // The width is fixed before the row is shown, so the text is shortened for 320 pixels and not
  // for the row's natural size.
  row.setFixedWidth(320);
  row.show();
  QApplication::processEvents();
  auto* place = row.findChild<QAbstractButton*>("place");
  ASSERT_NE(place, nullptr);
  const QString shown = place->text();
  EXPECT_TRUE(shown.startsWith("Jobs/2026")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("Grade")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_EQ(place->toolTip(), QString::fromStdString(*model.place));
  EXPECT_LE(place->geometry().right(), row.width());
}

// A place that fits is shown whole, whatever fraction of a pixel its
// letters add up to.
TEST(ActivityFlow, APlaceThatFitsIsNeverShortened) {
  test::qtApp();
  // Each letter has its own width, so 26 rows give the text many different fractional widths. A
  // measurement rounded down by part of a pixel would shorten the place for some letters and not
  // for others.
  for (char last = 'A'; last <= 'Z'; ++last) {
    HistoryRowModel model;
    model.text = "Put 6 files in " + std::string(1, last);
    model.place = "Shoot2 \u203A " + std::string(1, last);
    model.folder = "Clients/Shoot2/" + std::string(1, last);
    model.time = "07:29";
    HistoryRowView row(model, [](const std::string&) {});
    row.setFixedWidth(640);
    row.show();
    QApplication::processEvents();
    auto* place = row.findChild<QAbstractButton*>("place");
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->text(), QString::fromStdString(*model.place));
  }
}

TEST(DropFlow, BrowseTagAndPutInTheTrovOrEscapeForNotNow) {
  test::qtApp();
  Rig rig;
  auto& model = rig.start();
  model.setConnected(true);
  const auto file = rig.home.write("in/a.txt", "aa");
  // Known already, so nothing is asked of the service while the sheet shows.
  model.availableTags.set(std::vector<std::string>{"Rushes"});
  model.sharesSupported.set(true);
  model.drops().offerDrop({file}, DropSource::menu(), std::nullopt);
  ASSERT_TRUE(model.pendingDrop.get());
  {
    DropSheetModel sheet(dropSheetPorts(model), *model.pendingDrop.get());
    DropSheetView view(sheet);
    view.show();
    // The listing arrives through the queue, so the test runs it until a button named after the
    // folder exists. The wait for "Shoot" below likewise shows that clicking "Jobs" opened it.
    ASSERT_TRUE(rig.queue.runUntil([&] { return view.findChild<QAbstractButton*>("Jobs"); }));
    QApplication::processEvents();
    EXPECT_TRUE(view.findChild<Chip*>());  // the archive's chip at the top
    view.findChild<QAbstractButton*>("Jobs")->click();
    ASSERT_TRUE(rig.queue.runUntil([&] { return view.findChild<QAbstractButton*>("Shoot"); }));

    // The spaces around the word must be trimmed: the tag button is "tag:late". Return here adds
    // the tag and empties the field, and the sheet stays open for the steps that follow.
    QTest::keyClicks(view.tagField(), " late ");
    QTest::keyClick(view.tagField(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_TRUE(view.findChild<QAbstractButton*>("tag:late"));
    EXPECT_EQ(view.tagField()->text(), "");

    // A switch redraws the switches: still two, the one pressed now on.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto toggles = view.findChildren<SwitchToggle*>();
    ASSERT_EQ(toggles.size(), 2);
    toggles[1]->click();
    // Replaced switches are removed with deleteLater(), and processEvents() alone may leave them
    // in the tree. Flushing the deferred deletes keeps the old pair out of the count, and the
    // pointers are fetched again because the earlier ones may now dangle.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    toggles = view.findChildren<SwitchToggle*>();
    ASSERT_EQ(toggles.size(), 2);
    EXPECT_TRUE(toggles[1]->isChecked());
    view.put()->click();
  }
  EXPECT_FALSE(model.pendingDrop.get());
  const auto lines = rig.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Putting 1 item in Jobs, tagged late"),
            lines.end());
  // Putting the drop also remembers the chosen folder as the default destination.
  EXPECT_EQ(model.settings().defaultDestination, "Jobs");

  const auto other = rig.home.write("in/b.txt", "bb");
  model.drops().offerDrop({other}, DropSource::dock(), std::nullopt);
  rig.queue.runUntil([&] { return model.pendingDrop.get().has_value(); });
  ASSERT_TRUE(model.pendingDrop.get());
  DropSheetModel sheet(dropSheetPorts(model), *model.pendingDrop.get());
  DropSheetView view(sheet);
  view.show();
  view.activateWindow();
  view.tagField()->setFocus();
  // Escape is sent to the tag field, not to the sheet, so this checks that typing focus does not
  // keep the key from dismissing the drop.
  QTest::keyClick(view.tagField(), Qt::Key_Escape);
  EXPECT_FALSE(model.pendingDrop.get());
  const auto after = rig.logLines();
  EXPECT_NE(
      std::find(after.begin(), after.end(), "Left 1 item where it was dropped on Trov's icon"),
      after.end());
}

TEST(FolderBrowserFlow, NewFolderByReturnGoesInsideIt) {
  test::qtApp();
  Crumbs crumbs{"Jobs"};
  std::vector<std::string> made;
  // Both ports answer at once inside the call, so the test needs no queue. The crumbs live outside
  // the model and are reached through the getter and setter pair, which lets the test read where
  // the browser went.
  FolderBrowserModel model(
      {.fetch = [](const std::string&, FolderBrowserModel::Folders done) { done({}, nullptr); },
       .create =
           [&](const std::string& path, FolderBrowserModel::Made done) {
             made.push_back(path);
             done(path, nullptr);
           },
       .clientName = [] { return std::string(); }},
      {[&] { return crumbs; }, [&](Crumbs c) { crumbs = c; }});
  FolderBrowserView view(&model, model.browser.get(), 200, true);
  view.show();
  model.load();
  EXPECT_FALSE(view.makeButton()->isEnabled());
  // A slash in a typed name becomes a space, so "a/b" makes one folder, "Jobs/a b", and not a
  // folder within a folder.
  QTest::keyClicks(view.nameField(), "a/b");
  EXPECT_TRUE(view.makeButton()->isEnabled());
  QTest::keyClick(view.nameField(), Qt::Key_Return);
  EXPECT_EQ(made, std::vector<std::string>{"Jobs/a b"});
  EXPECT_EQ(crumbs, (Crumbs{"Jobs", "a b"}));
  EXPECT_EQ(view.nameField()->text(), "");
  QApplication::processEvents();
  view.findChild<QAbstractButton*>("crumb0")->click();  // the root crumb
  EXPECT_EQ(crumbs, Crumbs{});
}

// A trail longer than the browser is wide wraps its crumbs, each to two
// lines at most, and the trail takes the height that needs.
TEST(FolderBrowserFlow, ALongTrailWrapsToTwoLinesAtMost) {
  test::qtApp();
  FolderBrowserModel::Browser browser;
  browser.trail = {{"Acme Productions", Tone::soft},
                   {"Jobs and clients of the year", Tone::soft},
                   {"Shoot of the long summer campaign by the sea, day two", Tone::ink}};
  browser.listing = FolderBrowserModel::Listing::empty;
  browser.message = "No folders yet";
  // With no model the view draws from the given browser state alone, so the trail can be made as
  // long as the test needs.
  FolderBrowserView view(nullptr, browser, 160, true);
  view.setFixedWidth(440);
  view.show();
  QApplication::processEvents();
  auto* last = view.findChild<QAbstractButton*>("crumb2");
  ASSERT_NE(last, nullptr);
  // The line height comes from the font, so the limits follow the platform's metrics. For a line
  // of 20 pixels, a crumb from 21 to 42 pixels high passes.
  const int line = QFontMetrics(Palette::heading(17, QFont::ExtraBold)).lineSpacing();
  EXPECT_GT(last->height(), line) << "the long crumb wraps";
  EXPECT_LE(last->height(), 2 * line + 2) << "to two lines at most";
  EXPECT_LE(last->geometry().right(), view.width());
  // The card below starts under the whole trail.
  auto* card = view.findChild<Card*>();
  ASSERT_NE(card, nullptr);
  EXPECT_GE(card->geometry().top(), last->parentWidget()->geometry().bottom());
}

TEST(IngestFlow, StepsThroughAFixtureDriveAndStarts) {
  test::qtApp();
  Rig rig;
  test::TempDir drive;
  drive.write("DCIM/a.jpg", "aaaa");
  drive.write("b.txt", "bb");
  drive.write(".Trashes/x", "x");
  auto& model = rig.start();
  model.setConnected(true);
  std::vector<std::string> begun;
  rig.folders->onIngestBegin = [&](const std::string& name, const std::string& destination,
                                   std::int64_t files, std::int64_t bytes, bool) {
    begun.push_back(name + "|" + destination + "|" + std::to_string(files) + "|" +
                    std::to_string(bytes));
    return IngestStart{.id = 3, .fits = true};
  };
  const IngestDraft draft{.id = Uuid::random(), .volume = drive.path(), .name = "CARD"};
  model.pendingIngest.set(draft);
  IngestSheetModel sheet(ingestSheetPorts(model), draft);
  IngestSheetView view(sheet);
  view.show();
  // Four bytes in a.jpg and two in b.txt make 6 bytes in 2 files; the file under .Trashes is on
  // the drive but not counted.
  ASSERT_TRUE(
      rig.queue.runUntil([&] { return sheet.sheet->driveLine == "6 bytes \u00B7 2 files"; }));
  QApplication::processEvents();
  EXPECT_EQ(view.backButton()->text(), "Cancel");
  view.findChild<QAbstractButton*>("b.txt")->click();  // left out
  QTest::keyClick(&view, Qt::Key_Return);
  EXPECT_EQ(sheet.sheet->step, IngestSheetModel::Step::place);
  ASSERT_TRUE(rig.queue.runUntil([&] { return view.findChild<QAbstractButton*>("Jobs"); }));
  view.findChild<QAbstractButton*>("Jobs")->click();
  // The listing of "Jobs" is let in before the sheet moves on.
  rig.queue.runUntilIdle();
  view.forwardButton()->click();
  EXPECT_EQ(view.forwardButton()->text(), "Start ingest");
  QTest::keyClick(&view, Qt::Key_Escape);  // back to Where, the folder kept
  EXPECT_EQ(sheet.sheet->step, IngestSheetModel::Step::place);
  EXPECT_EQ(sheet.state().crumbs, Crumbs{"Jobs"});
  // The first click returns to the last step and the second starts the ingest.
  view.forwardButton()->click();
  view.forwardButton()->click();
  ASSERT_TRUE(rig.queue.runUntil([&] { return !model.pendingIngest.get(); }));
  // With b.txt left out, one file of 4 bytes remains, and the folder kept across the step back is
  // the destination.
  EXPECT_EQ(begun, std::vector<std::string>{"CARD|Jobs|1|4"});
}

TEST(IngestDoneFlow, ReturnPressesTheDefaultButton) {
  test::qtApp();
  std::vector<IngestDoneModel::Action> pressed;
  IngestOutcome outcome{
      .id = Uuid::random(), .drive = "CARD", .destination = "", .volume = "/x", .checked = 2};
  IngestDoneView done(IngestDoneModel::compute(outcome, "", false),
                      [&](IngestDoneModel::Action a) { pressed.push_back(a); });
  done.show();
  EXPECT_FALSE(done.button(IngestDoneModel::Action::eject)->isEnabled());
  QTest::keyClick(&done, Qt::Key_Return);
  // One failed file moves the default button from done to tryAgain, so the same key gives a
  // different action in the second view.
  outcome.failed = 1;
  IngestDoneView failed(IngestDoneModel::compute(outcome, "", false),
                        [&](IngestDoneModel::Action a) { pressed.push_back(a); });
  failed.show();
  QTest::keyClick(&failed, Qt::Key_Return);
  // Both views write to one list, so this also shows that each Return pressed exactly one button.
  EXPECT_EQ(pressed, (std::vector<IngestDoneModel::Action>{IngestDoneModel::Action::done,
                                                           IngestDoneModel::Action::tryAgain}));
}
