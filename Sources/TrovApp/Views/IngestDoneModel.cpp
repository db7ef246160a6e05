/*
 * Words the sheet shown when a drive ingest is over, and carries out its buttons. compute() works
 * from the outcome alone and has two endings: files failed and the person has yet to choose, or
 * the ingest is settled, with or without files left out. act() then hands the chosen button to the
 * ingest or the file manager.
 */
#include "TrovApp/Views/IngestDoneModel.hpp"

#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/Views/FolderBrowserModel.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

// The path "Films/2020" reads as the two names with an angle sign between them; an empty path
// reads as the client's name, or a general phrase when that is empty too.
std::string IngestDoneModel::where(const std::string& destination, const std::string& clientName) {
  const Crumbs parts = crumbsOf(destination);
  if (parts.empty()) return clientName.empty() ? "The top of the trov" : clientName;
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " \u203A ") + part;
  return out;
}

IngestDoneModel::Sheet IngestDoneModel::compute(const IngestOutcome& outcome,
                                                const std::string& clientName, bool volumeThere) {
  Sheet sheet;
  // Failed files are not in this total. With 10 checked, 2 already there and 3 failed, the title
  // speaks of 3 files and the line below of the other 12.
  const std::int64_t total = outcome.checked + outcome.already;
  if (outcome.failed != 0 && !outcome.finishedWithout) {
    sheet.success = false;
    sheet.title = Format::count(outcome.failed, "file") + " did not go in";
    sheet.lines = {"The other " + Format::count(total, "file") +
                   " are in the trov and checked. Keep " + outcome.drive +
                   " plugged in and try them again, or finish without them; the log lists them "
                   "either way."};
    sheet.buttons = {{Action::finishWithout, "Finish without them"},
                     {Action::tryAgain, "Try again", true}};
    return sheet;
  }
  sheet.title = total == 1 ? "The file is in the trov"
                           : "All " + Format::count(total, "file") + " are in the trov";
  const std::string checked = total == 1 ? "Checked" : "Every one checked";
  sheet.lines = {checked + " against the drive. " + where(outcome.destination, clientName) + "."};
  if (outcome.finishedWithout && outcome.failed != 0) {
    // Not everything has a checked copy: say what was left out, and whether
    // the trov heard that the ingest is over.
    sheet.lines = {Format::count(outcome.failed, "file") + " were left out; the log lists them."};
    if (outcome.told == false)
      sheet.lines.push_back("The trov was not told that the ingest is over; the log says why.");
  } else {
    sheet.badge = true;
  }
  // Eject stays on the sheet but is disabled once nothing exists at the drive's path.
  sheet.buttons = {{Action::showInFinder, "Show in Files"},
                   {Action::eject, "Eject " + outcome.drive, false, volumeThere},
                   {Action::done, "Done", true}};
  return sheet;
}

void IngestDoneModel::act(AppModel& model, const IngestOutcome& outcome, Action action) {
  switch (action) {
    case Action::showInFinder:
      model.finder().show(outcome.destination);
      break;
    case Action::eject:
      model.ingest().ejectDrive(outcome.volume);
      break;
    case Action::done:
      model.ingest().close();
      break;
    case Action::finishWithout:
      model.ingest().finishWithoutThem();
      break;
    case Action::tryAgain:
      model.ingest().tryAgain();
      break;
  }
}

}  // namespace trov
