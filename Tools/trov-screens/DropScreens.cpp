// The drop sheet and its folder browser in fixed states.

#include "Screens.hpp"
#include "TrovUI/DropSheetView.hpp"
#include "TrovUI/FolderBrowserView.hpp"

namespace trov::screens {

namespace {

using Model = DropSheetModel;
using Browser = FolderBrowserModel::Browser;
using Listing = FolderBrowserModel::Listing;

// Registers pictures of the drop sheet and of the folder browser alone. dropped() makes the
// sheet's inputs for a given source, topLevel() and inside() make a browser's state, and sheet()
// joins the two and grabs the result. The browser is passed beside the computed model, not derived
// from it, so its rows, message and flags have to agree with one another by hand.
Browser topLevel() {
  Browser b;
  b.trail = {{"Example Films", Tone::ink}};
  b.listing = Listing::rows;
  // Rows with only a name leave the other fields at their defaults. The two with a second text
  // have the flag once true and once false, so both looks are drawn.
  b.rows = {{"Jobs"},
            {"Office"},
            {"Old jobs", "Archive", true},
            {"Cold storage", "Fridge", false},
            {"Shared with clients"}};
  b.makeTitle = "New folder";
  return b;
}

Browser inside() {
  Browser b;
  b.trail = {{"Example Films", Tone::soft}, {"Jobs", Tone::soft}, {"Shoot 2026-06", Tone::ink}};
  b.listing = Listing::rows;
  b.rows = {{"Day 1"}, {"Day 2"}, {"Sound"}};
  b.newName = "Day 3";
  b.makeTitle = "New folder";
  b.canMake = true;
  return b;
}

Model::Inputs dropped(DropSource source) {
  PendingDrop drop(Uuid::random(), {"/home/sam/Shoot/A001.mov", "/home/sam/Shoot/A002.mov"},
                   std::move(source), std::nullopt, false, true);
  // The totals are set by hand and do not follow from the two paths. They stand for a drop whose
  // folders hold far more than the paths named.
  drop.fileCount = 214;
  drop.totalBytes = 48'300'000'000;
  Model::Inputs in{.drop = drop};
  in.availableTags =
      std::vector<std::string>{"Rushes", "Grade", "Sound", "VFX", "Stills", "Audio", "Colour"};
  in.choices.chosenTags = {"Rushes"};
  in.choices.makeShareLink = true;
  return in;
}

QImage sheet(const Model::Inputs& in, const Browser& browser) {
  DropSheetView view(Model::compute(in), browser);
  return grab(view);
}

Registration dock("drop-sheet", [] { return sheet(dropped(DropSource::dock()), topLevel()); });

Registration volume("drop-sheet-volume", [] {
  auto in = dropped(DropSource::volume("EOS_DIGITAL", true));
  // Without a count or a size, the sheet has to be drawn with neither known.
  in.drop.fileCount.reset();
  in.drop.totalBytes.reset();
  // "Day 2" is not among the available tags, so a chosen tag from outside the list is drawn too.
  // The typed "so" is the start of "Sound", which is on the list and not yet chosen.
  in.choices.chosenTags = {"Rushes", "Day 2"};
  in.choices.tagText = "so";
  in.choices.dontOfferDisk = true;
  in.sharesSupported = false;
  return sheet(in, inside());
});

Registration plain("drop-sheet-no-tags", [] {
  auto in = dropped(DropSource::menu());
  // Reset means that there is no list of tags at all, which is not the same as an empty list.
  in.availableTags.reset();
  Browser b = topLevel();
  b.listing = Listing::error;
  // topLevel() comes with rows, so they are cleared to leave the error message without a listing
  // that contradicts it.
  b.rows.clear();
  b.message = "This trov does not list folders yet.";
  return sheet(in, b);
});

Registration browsers("folder-browser", [] {
  Board board(QStringLiteral("Folder browser"));
  auto add = [&](const QString& caption, const Browser& b, bool prominent) {
    board.row(caption);
    auto* view = new FolderBrowserView(nullptr, b, 160, prominent);
    view->setFixedWidth(440);
    board.add(view);
  };
  Browser loading = inside();
  loading.listing = Listing::loading;
  loading.rows.clear();
  add(QStringLiteral("loading, plain trail"), loading, false);
  // inside() allows making a folder; here that is turned off and the title changed, as while a
  // folder is being made.
  Browser empty = inside();
  empty.listing = Listing::empty;
  empty.message = "No folders yet";
  empty.newName = "Day 3";
  empty.makeTitle = "Making";
  empty.canMake = false;
  add(QStringLiteral("empty, making"), empty, true);
  return board.image();
});

}  // namespace

}  // namespace trov::screens
