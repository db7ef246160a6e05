// The ingest sheet's three steps and the result sheet in fixed states.

#include "Screens.hpp"
#include "TrovUI/IngestDoneView.hpp"
#include "TrovUI/IngestSheetView.hpp"

namespace trov::screens {

namespace {

using Model = IngestSheetModel;
using Step = Model::Step;

// Registers pictures of the ingest sheet at each step and of the result sheet. card() describes
// one memory card, measured or not; a registration then moves its copy to a step and sheet() draws
// it with a fixed folder browser. outcome() and done() do the same for the result. The figures are
// meant to agree: the card holds 12 + 40 + 311 + 0 + 1 = 364 files, and the outcomes add up to 364
// as well.
Model::Inputs card(bool measured) {
  Model::Inputs in{.draft = IngestDraft{.id = Uuid::random(),
                                        .volume = "/media/sam/EOS_DIGITAL",
                                        .name = "EOS_DIGITAL",
                                        .uuid = "1234-ABCD"}};
  // Each entry is added and picked in one go, so the picked names always have an entry to match.
  // When the card is not measured, files and bytes stay unset, which differs from a measured 0
  // such as MISC has.
  auto top = [&](std::string name, bool dir, std::int64_t files, std::int64_t bytes) {
    Model::Top t{name, in.draft.volume / name, dir};
    if (measured) {
      t.files = files;
      t.bytes = bytes;
    }
    in.state.tops.push_back(t);
    in.state.picked.insert(name);
  };
  // The order follows the numbers in the names: sorted as plain text, "CLIPS 10" would come before
  // "CLIPS 2".
  top("CLIPS 2", true, 12, 14'200'000'000);
  top("CLIPS 10", true, 40, 61'000'000'000);
  top("DCIM", true, 311, 4'800'000'000);
  top("MISC", true, 0, 0);
  top("notes.txt", false, 1, 1'234);
  in.clientName = "Example Films";
  in.connected = true;
  // The key has to equal the uuid given to the draft above, or the remembered place would not
  // belong to this card.
  in.ingestPlaces = std::map<std::string, std::string>{{"1234-ABCD", "Jobs/Cards"}};
  return in;
}

FolderBrowserModel::Browser browser() {
  FolderBrowserModel::Browser b;
  b.trail = {{"Example Films", Tone::soft}, {"Jobs", Tone::ink}};
  b.listing = FolderBrowserModel::Listing::rows;
  b.rows = {{"Cards"}, {"Shoot 2026-06"}, {"Sound"}};
  b.makeTitle = "New folder";
  return b;
}

QImage sheet(const Model::Inputs& in) {
  IngestSheetView view(Model::compute(in), browser());
  return grab(view);
}

Registration counting("ingest-what-counting", [] {
  auto in = card(false);
  // Only the first entry gets its figures, the same ones card(true) gives it, so the sheet is
  // caught with one counted and four still open.
  in.state.tops[0].files = 12;
  in.state.tops[0].bytes = 14'200'000'000;
  return sheet(in);
});

Registration what("ingest-what", [] {
  auto in = card(true);
  // MISC stays in the list but is no longer picked. It holds 0 files, so the sum of what is picked
  // does not change.
  in.state.picked.erase("MISC");
  return sheet(in);
});

Registration place("ingest-where", [] {
  auto in = card(true);
  in.state.step = Step::place;
  in.state.crumbs = {"Jobs"};
  return sheet(in);
});

Registration check("ingest-check", [] {
  auto in = card(true);
  in.state.step = Step::check;
  in.state.crumbs = {"Jobs", "Cards"};
  // The account has to be filled in before its fields can be reached through the arrow. 900 GB of
  // 1000 GB used leaves 100 GB, enough for the card's 80 GB or so.
  in.state.who = WhoAmI{};
  in.state.who->spaceUsed = 900'000'000'000;
  in.state.who->spacePlan = 1'000'000'000'000;
  return sheet(in);
});

Registration tooBig("ingest-check-too-big-failed", [] {
  auto in = card(true);
  in.state.step = Step::check;
  in.state.who = WhoAmI{};
  // 990 GB of 1000 GB used leaves 10 GB, far less than the card's 80 GB. The busy flag and the
  // error are set as well, so one picture shows all three together.
  in.state.who->spaceUsed = 990'000'000'000;
  in.state.who->spacePlan = 1'000'000'000'000;
  in.ingestBusy = true;
  in.state.error = "Trov is still sending other files. Start the ingest when they're done.";
  return sheet(in);
});

IngestOutcome outcome(std::int64_t checked, std::int64_t already, std::int64_t failed) {
  return {.id = Uuid::random(),
          .drive = "EOS_DIGITAL",
          .destination = "Jobs/Cards",
          .volume = "/media/sam/EOS_DIGITAL",
          .checked = checked,
          .already = already,
          .failed = failed};
}

QImage done(const IngestOutcome& o, bool there) {
  IngestDoneView view(IngestDoneModel::compute(o, "Example Films", there));
  return grab(view);
}

// The counts sum to the same 364 each time: 340 + 24 + 0 here, and 338 + 24 + 2 in the two with
// failures.
Registration allIn("ingest-done", [] { return done(outcome(340, 24, 0), true); });
Registration someOut("ingest-done-failed", [] { return done(outcome(338, 24, 2), true); });
Registration without("ingest-done-finished-without", [] {
  auto o = outcome(338, 24, 2);
  o.finishedWithout = true;
  o.told = false;
  return done(o, false);
});

}  // namespace

}  // namespace trov::screens
