/*
 * Checks the ingest sheet at two levels. Most tests hand-build an Inputs value and compare what
 * the static functions and compute() make of it, so they need no service and no clock; listing and
 * measuring run on a real temporary folder. The last test drives a live sheet through a ModelRig:
 * load() lists and ticks, measuring arrives later through the rig's queue, and repeated next()
 * calls walk the steps until one starts the ingest. Anything that finishes later is therefore
 * awaited with runUntil before it is checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../App/ModelRig.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/Views/IngestSheetModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovCore/Model/Format.hpp"

using namespace trov;
namespace fs = std::filesystem;

namespace {

using Model = IngestSheetModel;
using Step = Model::Step;

// A drive: files, folders, hidden entries, a link and something that cannot
// be read as a file or a folder.
struct Drive {
  test::TempDir dir;
  Drive() {
    // The visible files add up to 1234 + 2 + 100 + 50 = 1386 bytes in 4 files, the total the live
    // sheet test expects. Changing a size here means changing that total and the measuring table.
    dir.write("Clip 10.mov", std::string(1234, 'x'));
    dir.write("clip 2.mov", "22");
    dir.write("DCIM/100/a.jpg", std::string(100, 'a'));
    dir.write("DCIM/100/b.jpg", std::string(50, 'b'));
    // Hidden entries below the top level have to be left out as well: if these 999 bytes were
    // counted, DCIM would measure more than its 150.
    dir.write("DCIM/.thumbs/t.jpg", std::string(999, 't'));
    dir.write("DCIM/._a.jpg", "junk");
    dir.write(".Spotlight-V100/store", "s");
    dir.write("._Clip 10.mov", "junk");
    fs::create_directories(dir / "Empty");
    // Points at a real folder on the same drive, so following it would count the photos in DCIM
    // twice.
    fs::create_symlink(dir / "DCIM", dir / "Link to DCIM");
    // A plain open of a FIFO for reading waits until something writes to it, so measuring must not
    // open this entry as if it were a file.
    mkfifo((dir / "pipe").c_str(), 0600);
  }
  fs::path path() const { return dir.path(); }
};

std::vector<std::string> names(const std::vector<Model::Top>& tops) {
  std::vector<std::string> out;
  for (const auto& t : tops) out.push_back(t.name);
  return out;
}

// A connected sheet with one folder, listed, ticked and already measured at 3 files and the given
// bytes. Tests change one thing from here. A Top built without the last two values counts as not
// yet measured.
Model::Inputs measuredInputs(std::int64_t bytes) {
  Model::Inputs in{.draft =
                       IngestDraft{.id = Uuid::random(), .volume = "/media/CARD", .name = "CARD"}};
  in.state.tops = {{"A", "/media/CARD/A", true, 3, bytes}};
  in.state.picked = {"A"};
  in.connected = true;
  return in;
}

}  // namespace

TEST(IngestSheetModel, ListsTheTopLevelInFinderOrderAndMeasuresIt) {
  Drive drive;
  const auto tops = Model::list(drive.path());
  // Case is ignored and digits compare as numbers, so 2 comes before 10. Plain byte order would
  // put "Clip 10.mov" first, both for its capital and for its digit. Folders are mixed in among
  // the files.
  EXPECT_EQ(names(tops), (std::vector<std::string>{"clip 2.mov", "Clip 10.mov", "DCIM", "Empty",
                                                   "Link to DCIM", "pipe"}));
  // Measured holds files, then bytes. The link and the pipe are listed but measure as nothing, and
  // neither is a folder.
  struct Case {
    std::string name;
    bool isDir;
    Model::Measured measured;
  } cases[] = {
      {"clip 2.mov", false, {1, 2}}, {"Clip 10.mov", false, {1, 1234}}, {"DCIM", true, {2, 150}},
      {"Empty", true, {0, 0}},       {"Link to DCIM", false, {0, 0}},   {"pipe", false, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto top = std::find_if(tops.begin(), tops.end(),
                                  [&](const Model::Top& t) { return t.name == c.name; });
    // Stops the test here, since the next lines read through the iterator.
    ASSERT_NE(top, tops.end());
    EXPECT_EQ(top->isDir, c.isDir) << c.name;
    EXPECT_EQ(Model::measure(top->url), c.measured) << c.name;
  }
  // A folder that is not there gives an empty list, the same answer as a drive with only hidden
  // entries below.
  EXPECT_TRUE(Model::list(drive.path() / "missing").empty());

  test::TempDir hiddenOnly;
  hiddenOnly.write(".Trashes/x", "x");
  hiddenOnly.write("._y", "y");
  EXPECT_TRUE(Model::list(hiddenOnly.path()).empty());
}

TEST(IngestSheetModel, TicksTheEverythingRowAndTheDriveLine) {
  Model::Inputs in{.draft = IngestDraft{.id = Uuid::random(), .volume = "/v", .name = "CARD"}};
  auto sheet = Model::compute(in);
  // Nothing listed: nothing to count, and no way on.
  EXPECT_EQ(sheet.driveLine, "0 bytes \u00B7 0 files");
  // With no rows, "every row is ticked" would hold trivially, so the empty list needs its own
  // answer.
  EXPECT_FALSE(sheet.everything.on);
  EXPECT_FALSE(sheet.canGoOn);

  // Neither entry has counts yet, so each size reads as an ellipsis and the drive line says it is
  // counting. The last field of a TickRow follows isDir, the one before it is the tick.
  in.state.tops = {{"A", "/v/A", true}, {"b.mov", "/v/b.mov", false}};
  in.state.picked = {"A", "b.mov"};
  sheet = Model::compute(in);
  EXPECT_EQ(sheet.driveLine, "Counting what's on it\u2026");
  EXPECT_EQ(sheet.everything, (Model::TickRow{"Everything on CARD", "\u2026", true, true}));
  EXPECT_EQ(sheet.rows[0], (Model::TickRow{"A", "\u2026", true, true}));
  EXPECT_EQ(sheet.rows[1], (Model::TickRow{"b.mov", "\u2026", true, false}));

  in.state.tops[1].files = 1;
  in.state.tops[1].bytes = 1234;
  in.state.picked = {"b.mov"};
  sheet = Model::compute(in);
  EXPECT_FALSE(sheet.everything.on);
  EXPECT_EQ(Model::pickedBytes(in.state), 1234);  // only what is measured
  // Now both are measured: 1234 + 2000 = 3234 bytes and 1 + 2 = 3 files. The drive line and the
  // everything row cover all that is listed, while pickedFiles still counts b.mov alone.
  in.state.tops[0].files = 2;
  in.state.tops[0].bytes = 2000;
  sheet = Model::compute(in);
  EXPECT_EQ(sheet.driveLine, Format::bytes(3234) + " \u00B7 3 files");
  EXPECT_EQ(sheet.everything.size, Format::bytes(3234));
  EXPECT_EQ(Model::pickedFiles(in.state), 1);
}

TEST(IngestSheetModel, RoomAndTimeTables) {
  // Used and plan must both be known for an answer; a plan of 0 fits without a figure. Otherwise
  // the free room is plan less used: with 90 of 100 used, a pick of 10 just fits and 11 does not.
  // At 120 of 100 the line says 0 bytes free, never a negative number.
  struct Room {
    std::optional<std::int64_t> used, plan;
    std::int64_t picked;
    std::optional<bool> fits;
    std::string line;
  } rooms[] = {
      {std::nullopt, 100, 10, std::nullopt, "Trov checks this as it starts."},
      {90, std::nullopt, 10, std::nullopt, "Trov checks this as it starts."},
      {90, 0, 10, true, "Fits."},
      {90, 100, 10, true, "Fits. 10 bytes free in your trov."},
      {90, 100, 11, false,
       "Too big: 10 bytes free in your trov. Leave some folders out, or ask for more room."},
      {120, 100, 1, false,
       "Too big: 0 bytes free in your trov. Leave some folders out, or ask for more room."},
  };
  for (const auto& r : rooms) {
    auto in = measuredInputs(r.picked);
    in.state.who = WhoAmI{};
    in.state.who->spaceUsed = r.used;
    in.state.who->spacePlan = r.plan;
    EXPECT_EQ(Model::fits(in), r.fits) << r.line;
    EXPECT_EQ(Model::roomLine(in), r.line);
    // The room fact carries the same three-way answer as fits(), so "not known" must stay empty
    // and not turn into false.
    EXPECT_EQ(Model::compute(in).facts[2].good, r.fits);
  }
  // No account answer at all reads like one with its figures left out.
  auto none = measuredInputs(10);
  EXPECT_EQ(Model::roomLine(none), "Trov checks this as it starts.");

  // From here, 8 GB in about 17 minutes is roughly 8 MB/s. A limit only slows that: 20 MB at 2
  // MB/s takes 10 s, but a limit of 500 still gives 17 minutes. At 0.05 MB/s, 1 MB would take 20
  // s; the expected 10 s is what 0.1 MB/s gives, so very low limits are raised.
  struct Time {
    std::int64_t bytes;
    bool nodes, limitOn;
    double mbps;
    std::string line;
  } times[] = {
      {8'000'000'000, true, false, 0, "About 2 min on the office network"},
      {8'000'000'000, false, false, 0, "About 17 min from here"},
      {0, false, false, 0, "About a moment from here"},
      {1'000'000, false, true, 0.05, "About 10 s from here"},
      {20'000'000, false, true, 2, "About 10 s from here"},
      {8'000'000'000, false, true, 500, "About 17 min from here"},
  };
  for (const auto& t : times) {
    auto in = measuredInputs(t.bytes);
    in.officeNodes = t.nodes;
    in.limitOn = t.limitOn;
    in.limitMBps = t.mbps;
    EXPECT_EQ(Model::howLong(in), t.line);
  }
}

TEST(IngestSheetModel, StepsFooterAndStartStaysOffUntilEverythingPickedIsMeasured) {
  auto in = measuredInputs(10);
  in.state.tops.push_back({"B", "/media/CARD/B", true});
  in.state.picked.insert("B");
  // The first two steps let the user go on while busy and disconnected, because nothing is sent
  // yet. In the last row the connection is up and no ingest runs, so only the missing count of B
  // can keep the start off.
  struct Case {
    Step step;
    bool starting, busy, connected;
    std::string back, forward;
    bool canGoOn;
  } cases[] = {
      {Step::what, false, true, false, "Cancel", "Next", true},
      {Step::place, false, true, false, "Back", "Next", true},
      {Step::check, false, false, true, "Back", "Start ingest", false},  // B not measured
  };
  // The loop changes the shared inputs, and the checks after it rely on what the last row leaves
  // behind: the check step, connected, not busy.
  for (const auto& c : cases) {
    in.state.step = c.step;
    in.state.starting = c.starting;
    in.ingestBusy = c.busy;
    in.connected = c.connected;
    const auto sheet = Model::compute(in);
    EXPECT_EQ(sheet.back, c.back);
    EXPECT_EQ(sheet.forward, c.forward);
    EXPECT_EQ(sheet.canGoOn, c.canGoOn);
  }
  in.state.picked.erase("B");  // left out: it need not be measured
  EXPECT_TRUE(Model::compute(in).canGoOn);
  in.ingestBusy = true;
  EXPECT_FALSE(Model::compute(in).canGoOn);
  EXPECT_TRUE(Model::compute(in).busyNote);
  // A start refused as busy says what the note says: shown once, as the
  // note, while the note shows; any other failure shows beside it.
  in.state.error = IngestError::busyText;
  EXPECT_EQ(Model::compute(in).error, std::nullopt);
  in.state.error = "The trov is full.";
  EXPECT_EQ(Model::compute(in).error, "The trov is full.");
  // The same text with no ingest running: the note is gone, so the error line has to carry it or
  // it would be lost.
  in.state.error = IngestError::busyText;
  in.ingestBusy = false;
  EXPECT_EQ(Model::compute(in).error, IngestError::busyText);
  in.state.error.reset();
  // Each flag is put back before the next is tried, so every refusal comes from one cause.
  in.connected = false;
  EXPECT_FALSE(Model::compute(in).canGoOn);
  in.connected = true;
  in.state.starting = true;
  EXPECT_EQ(Model::compute(in).forward, "Starting\u2026");
  EXPECT_FALSE(Model::compute(in).canGoOn);
}

TEST(IngestSheetModel, TheRememberedPlaceAndHowPlacesRead) {
  auto in = measuredInputs(1);
  // Places are remembered under the drive's uuid, not its name; without a uuid there is nothing to
  // look up, as the end of this block checks.
  in.draft.uuid = "UUID-1";
  in.ingestPlaces = std::map<std::string, std::string>{{"UUID-1", "Jobs/Shoot"}};
  EXPECT_EQ(Model::lastPlace(in), "Jobs/Shoot");
  EXPECT_EQ(Model::compute(in).lastTime, "Jobs \u203A Shoot");
  // Once the chosen place is the remembered one, offering it again would be pointless, so lastTime
  // goes empty while lastPlace still has its value.
  in.state.crumbs = {"Jobs", "Shoot"};
  EXPECT_EQ(Model::compute(in).lastTime, std::nullopt);
  in.draft.uuid.reset();
  EXPECT_EQ(Model::lastPlace(in), std::nullopt);

  // Empty parts between slashes are dropped. When no part is left, the client name stands for the
  // top, and a general phrase does when that is empty too.
  EXPECT_EQ(Model::pretty("", "Example Films"), "Example Films");
  EXPECT_EQ(Model::pretty("//", ""), "the top of the trov");
  EXPECT_EQ(Model::pretty("a//b/", ""), "a \u203A b");
  in.state.crumbs = {};
  in.clientName = "";
  EXPECT_EQ(Model::compute(in).facts[1], (Model::Fact{"To", "the top of the trov"}));
}

TEST(IngestSheetModel, LiveSheetLoadsMeasuresAndStarts) {
  Drive drive;
  test::ModelRig rig;
  rig.process.environment["TROV_TOKEN"] = "device-token";
  AppSettings settings;
  // Stored before the model starts, under the uuid the draft carries, so load() can open the sheet
  // at that place.
  settings.ingestPlaces = std::map<std::string, std::string>{{"UUID-1", "Jobs/Cards"}};
  rig.storeSettings(settings);
  auto& model = rig.start();
  model.setConnected(true);
  const IngestDraft draft{
      .id = Uuid::random(), .volume = drive.path(), .name = "CARD", .uuid = "UUID-1"};
  model.pendingIngest.set(draft);
  std::vector<std::string> begun;
  rig.api->onIngestBegin = [&](const std::string& name, const std::string& destination,
                               std::int64_t files, std::int64_t bytes, bool) -> IngestStart {
    begun.push_back(name + " " + destination + " " + std::to_string(files) + " " +
                    std::to_string(bytes));
    // The attempt is recorded before the throw, so begun lists the refused start as well as the
    // accepted one.
    if (begun.size() == 1) throw TrovAPIError::server(503, "The trov is busy.");
    return IngestStart{.id = 7, .fits = true};
  };

  IngestSheetModel sheet(ingestSheetPorts(model), draft);
  sheet.load();
  EXPECT_EQ(sheet.state().crumbs, (Crumbs{"Jobs", "Cards"}));
  // All visible entries start ticked, the link, the pipe and the empty folder included.
  EXPECT_EQ(sheet.state().picked.size(), 6u);
  // Nothing has run the queue since load(), so no measurement has come in yet.
  EXPECT_EQ(sheet.sheet->driveLine, "Counting what's on it\u2026");
  ASSERT_TRUE(rig.queue.runUntil([&] { return sheet.sheet->driveLine.rfind("Counting", 0) != 0; }));
  EXPECT_EQ(sheet.sheet->driveLine, Format::bytes(1386) + " \u00B7 4 files");
  EXPECT_EQ(sheet.state().who, std::nullopt);  // the service did not say

  // Takes one tick away without changing the totals, as the folder holds no files; the start must
  // still send 4 files and 1386 bytes.
  sheet.toggle("Empty");
  // From the first step to the place, then to the check.
  sheet.next();
  sheet.next();
  EXPECT_EQ(sheet.sheet->step, Step::check);
  sheet.next();  // start
  EXPECT_EQ(sheet.sheet->forward, "Starting\u2026");
  ASSERT_TRUE(rig.queue.runUntil([&] { return !sheet.state().starting; }));
  EXPECT_EQ(sheet.sheet->error, TrovAPIError::server(503, "The trov is busy.").errorDescription());
  EXPECT_EQ(sheet.state().picked.size(), 5u);  // choices kept
  // A refused start leaves the pending ingest set; it is cleared only once the service accepts.
  EXPECT_TRUE(model.pendingIngest.get());

  // The sheet is still at the check step, so the same call tries the start again, with the same
  // name, place and totals.
  sheet.next();
  ASSERT_TRUE(rig.queue.runUntil([&] { return !model.pendingIngest.get(); }));
  EXPECT_EQ(begun, (std::vector<std::string>{"CARD Jobs/Cards 4 1386", "CARD Jobs/Cards 4 1386"}));
}
