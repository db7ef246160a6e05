/*
 * Works the share, job and notice windows with real key presses and mouse clicks on Qt's offscreen
 * platform. Each test calls app() before it makes a widget, and the view tests then call
 * present(), because keys and focus need an active window. The windows share their model with the
 * test, so a click can be checked in the model and an answer from the trov can be checked in the
 * window once the rig has settled. The last test covers the frame that holds the views and reports
 * the end of a request.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "FinderUIRig.hpp"
#include "FinderUIWindows.hpp"

namespace trov {
namespace {

using test::FinderUIRig;

// Makes the one QApplication on the first call and returns the same one afterwards. argc and argv
// are static because Qt refers to them for as long as the application exists.
QApplication& app() {
  static int argc = 1;
  static char name[] = "TrovFinderUITests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: at exit Qt's own globals may already be gone, and a
  // QApplication torn down after them crashes the process.
  static QApplication* made = [] {
    // The final 0 leaves a platform already set in the environment alone, so the tests can still
    // be watched on a real display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *made;
}

// A failed ASSERT returns only from this helper; the calling test is marked as failed but goes on.
void present(QWidget& widget) {
  widget.show();
  QApplication::setActiveWindow(&widget);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
}

TEST(FinderUINotice, BusyOffersCancelOnEscapeAndOtherwiseOkOnReturn) {
  app();
  for (const bool busy : {true, false}) {
    int pressed = 0;
    NoticeView notice({"Share this", "One moment.", busy}, [&] { ++pressed; });
    present(notice);
    EXPECT_EQ(notice.button()->text(), busy ? "Cancel" : "OK");
    EXPECT_EQ(std::holds_alternative<SecondaryPill>(notice.button()->buttonStyle()), busy);
    EXPECT_EQ(notice.spinner() != nullptr, busy);
    // The key of the other kind of notice is tried first and must do nothing. The count then goes
    // 0, 1 with the right key, and 2 with the click, so key and button are shown to reach the same
    // handler.
    QTest::keyClick(&notice, busy ? Qt::Key_Return : Qt::Key_Escape);
    EXPECT_EQ(pressed, 0);
    QTest::keyClick(&notice, busy ? Qt::Key_Escape : Qt::Key_Return);
    EXPECT_EQ(pressed, 1);
    QTest::mouseClick(notice.button(), Qt::LeftButton);
    EXPECT_EQ(pressed, 2);
  }
}

TEST(FinderUIShareWindow, MakesTheLinkShowsItAndEndsWithDone) {
  app();
  FinderUIRig rig;
  const auto a = rig.trov->addFile("a.txt", "1");
  int cancelled = 0, done = 0;
  auto model = std::make_shared<ShareModel>(rig.ports(), TrovActions(rig.trov),
                                            std::vector<std::int64_t>{a.id}, "");
  ShareWindow window(
      model, [&] { ++cancelled; }, [&] { ++done; });
  present(window);
  // The items have not arrived yet; the button turns on only after the load has settled.
  EXPECT_FALSE(window.makeButton()->isEnabled());
  ASSERT_TRUE(rig.settle([&] { return window.makeButton()->isEnabled(); }));
  EXPECT_EQ(window.title()->text(), "Share a.txt");
  // The client name passed to the model is empty, which gives "your company".
  EXPECT_EQ(window.audiences().at(1)->text(), "Everyone at your company");
  EXPECT_TRUE(window.audiences().at(0)->isChecked());
  // Segment 1 is the model's default of a week; clicking segment 0 below changes it to a day.
  EXPECT_EQ(window.expiry()->current(), 1);

  QTest::mouseClick(window.audiences().at(1), Qt::LeftButton);
  // The segments are drawn within a single widget, so the click has to be aimed at the middle of
  // the wanted one.
  QTest::mouseClick(window.expiry(), Qt::LeftButton, {}, window.expiry()->segment(0).center());
  QTest::keyClicks(window.message()->edit(), "hello");
  EXPECT_EQ(model->audience.get(), ShareAudience::domain);
  EXPECT_EQ(model->expiry.get(), ShareExpiry::day);
  EXPECT_EQ(model->message.get(), "hello");

  QTest::mouseClick(window.makeButton(), Qt::LeftButton);
  EXPECT_EQ(window.makeButton()->text(), "Making");
  EXPECT_FALSE(window.makeButton()->isEnabled());
  // Pressed again while the request is running: the disabled button must swallow it, or the trov
  // would hold two shares below.
  QTest::mouseClick(window.makeButton(), Qt::LeftButton);
  ASSERT_TRUE(rig.settle([&] { return window.doneButton()->isVisible(); }));
  EXPECT_EQ(rig.trov->shares().size(), 1u);
  EXPECT_EQ(window.title()->text(), "Link copied");
  EXPECT_EQ(window.link()->text(), "https://trov.example/s/1");
  EXPECT_FALSE(window.cancelButton()->isVisible());
  // Once the link exists there is nothing left to cancel, so Escape must not call the cancel
  // handler; Return now stands for Done.
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_EQ(cancelled, 0);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(done, 1);
}

TEST(FinderUIShareWindow, EscapeInTheFormCancels) {
  app();
  FinderUIRig rig;
  int cancelled = 0;
  // With no ids the load ends in a problem. The form must still let the person leave with Escape.
  ShareWindow window(
      std::make_shared<ShareModel>(rig.ports(), TrovActions(rig.trov), std::vector<std::int64_t>{},
                                   "Studio"),
      [&] { ++cancelled; }, [] {});
  present(window);
  ASSERT_TRUE(rig.settle([&] { return window.problem()->isVisible(); }));
  EXPECT_EQ(window.problem()->text(), "Nothing was chosen.");
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_EQ(cancelled, 1);
}

TEST(FinderUIJobWindow, FindsPicksAndFilesAJob) {
  app();
  FinderUIRig rig;
  const auto a = rig.trov->addFile("a.txt", "1");
  rig.trov->setJobs({{.id = 1, .ref = "J-100", .title = "Poster", .client = "Acme"},
                     {.id = 2, .ref = "J-200", .client = "Bolt"}});
  int done = 0;
  auto model = std::make_shared<JobModel>(rig.ports(), TrovActions(rig.trov),
                                          std::vector<std::int64_t>{a.id});
  JobWindow window(
      model, [] {}, [&] { ++done; });
  present(window);
  ASSERT_TRUE(rig.settle([&] { return window.list()->rows().size() == 2; }));
  EXPECT_EQ(window.title()->text(), "Which job is a.txt for?");
  EXPECT_FALSE(window.fileButton()->isEnabled());

  QTest::keyClicks(window.field(), "zz");
  EXPECT_EQ(model->typed.get(), "zz");
  // Emptied while the typed text still waits for its debounce; the search starts only when the
  // clock is advanced.
  rig.trov->setJobs({});
  // Read before the clock moves, so that work run for this search can be told from what ran
  // earlier.
  const int before = rig.counting.ran;
  rig.queue.advance(JobModel::debounce);
  ASSERT_TRUE(rig.delivered(before));
  EXPECT_TRUE(window.noMatch()->isVisible());
  EXPECT_FALSE(window.list()->isVisible());

  rig.trov->setJobs({{.id = 2, .ref = "J-200", .client = "Bolt"}});
  window.field()->clear();
  const int again = rig.counting.ran;
  rig.queue.advance(JobModel::debounce);
  ASSERT_TRUE(rig.delivered(again));
  ASSERT_TRUE(window.list()->isVisible());
  // Half a row's height down is the middle of the first row, which is J-200 now that it is the
  // only job.
  QTest::mouseClick(window.list(), Qt::LeftButton, {}, QPoint(20, window.list()->rowHeight() / 2));
  EXPECT_EQ(window.field()->text(), "J-200");
  EXPECT_EQ(window.fileButton()->text(), "File against J-200");
  ASSERT_TRUE(window.fileButton()->isEnabled());

  // Return in the field files against the picked job, without a press on the button.
  QTest::keyClick(window.field(), Qt::Key_Return);
  EXPECT_EQ(window.fileButton()->text(), "Filing");
  ASSERT_TRUE(rig.settle([&] { return window.doneButton()->isVisible(); }));
  EXPECT_EQ(window.title()->text(), "Filed");
  // This job has no title, so the result goes straight from the reference to the client.
  EXPECT_EQ(window.result()->text(), "Filed against J-200 \u00B7 Bolt");
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(done, 1);
}

TEST(FinderUIWindow, HostsEachViewAtFullWidthAndEndsOnce) {
  app();
  std::vector<std::string> ends;
  FinderUIWindow window({.cancel = [] {},
                         .done = [] {},
                         .ended =
                             [&](bool completed, const ProviderError* error) {
                               // The error is read only for a cancelled request; a completed one
                               // is not expected to bring any.
                               ends.push_back(completed ? "completed"
                                                        : "cancelled " + error->domain());
                             }});
  window.showNotice({"Not signed in", "Sign in from Settings in Trov's panel.", false});
  EXPECT_EQ(window.width(), 480);
  EXPECT_GE(window.height(), 220);
  auto* first = window.content();
  window.showNotice({"Cannot reach the trov", "No.", false});
  // The old view is only compared by address and never used again, since the window may already
  // have dropped it.
  EXPECT_NE(window.content(), first);
  window.cancelRequest(ProviderError("FPUIErrorDomain", 0));
  // The request has already ended with the cancel, so this must add no second entry to the list.
  window.completeRequest();
  EXPECT_EQ(ends, std::vector<std::string>{"cancelled FPUIErrorDomain"});
}

}  // namespace
}  // namespace trov
