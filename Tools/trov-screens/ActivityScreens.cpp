// The Activity window in fixed states.

#include "Screens.hpp"
#include "TrovUI/ActivityHistoryRow.hpp"
#include "TrovUI/ActivityWindowView.hpp"

namespace trov::screens {

namespace {

using Model = ActivityWindowModel;

// Registers named pictures of the Activity window and of single history rows, each drawn from
// inputs written out by hand. busy() builds a full set of inputs; a registration draws it as it
// is, changes its own copy, or starts from empty inputs. window() then computes the model, builds
// the view and grabs it. The calendar and the moment are constants, so the dates do not move with
// the machine's clock or zone. The moment is worked out from the calendar, so the calendar has to
// stay defined above it.
const Calendar sydney("Australia/Sydney");
const Date now = sydney.date(2026, 6, 10, 15, 0);

ActivityEntry entry(Date at, std::string text, std::string kind, std::optional<std::string> place,
                    std::optional<std::string> folder = std::nullopt) {
  ActivityEntry e;
  e.at = at;
  e.text = std::move(text);
  e.kind = std::move(kind);
  e.place = std::move(place);
  e.folder = std::move(folder);
  return e;
}

// Nothing here checks done against bytes, so the caller keeps it between 0 and the size:
// 900'000'000 of 2'400'000'000 is 37.5 % sent.
SyncOp op(const std::string& path, SyncOp::State state, std::int64_t bytes, std::int64_t done,
          std::optional<std::string> reason = std::nullopt) {
  SyncOp o = SyncOp::make(SyncOp::Kind::upload, path, bytes, now - std::chrono::minutes(12));
  o.state = state;
  o.done = done;
  o.reason = std::move(reason);
  return o;
}

Model::Inputs busy() {
  Model::Inputs in;
  in.connected = true;
  in.clientName = "Example Films";
  in.now = now;
  in.calendar = sydney;
  in.finderSecondsLeft = 340;
  // The states are mixed so that sending, waiting and problem appear together. The two that are
  // sending add up to 1.1 of 4.2 GB, and only the problem carries a reason.
  in.sync = SyncSummary({
      op("Jobs/Shoot/A001_C002.mov", SyncOp::State::sending, 2'400'000'000, 900'000'000),
      op("Jobs/Shoot/A001_C003.mov", SyncOp::State::sending, 1'800'000'000, 200'000'000),
      op("Jobs/Shoot/A001_C004.mov", SyncOp::State::waiting, 600'000'000, 0),
      op("Archive/2025/notes.txt", SyncOp::State::waiting, 4'000, 0),
      op("Jobs/Grade/Grade v3 final final.mov", SyncOp::State::problem, 9'000'000, 0,
         "The trov refused this file: someone else is changing it. Try again in a minute."),
  });
  // Newest first, with ages chosen to cross days. Counted back from 15:00 on 10 June, 2 hours is
  // still the same day, 20 and 22 hours land on 9 June, and 70 hours lands on 7 June at 17:00. The
  // last entry has a date of its own in the year before.
  in.history = {
      entry(now - std::chrono::minutes(4), "Put 12 files in Shoot", "put", "Jobs \u203A Shoot",
            "Jobs/Shoot"),
      entry(now - std::chrono::minutes(30), "Made a link to Grade v3.mov", "link",
            "Jobs \u203A Grade", "Jobs/Grade"),
      entry(now - std::chrono::hours(2), "Opened Budget 2026.xlsx", "open", "Office"),
      entry(now - std::chrono::hours(20), "Renamed Cut 1 to Cut 2", "rename", "Jobs \u203A Edit",
            "Jobs/Edit"),
      entry(now - std::chrono::hours(22), "Moved 3 files to Archive", "move", std::nullopt),
      entry(now - std::chrono::hours(70), "Binned Old drafts", "bin", "Office", "Office"),
      entry(sydney.date(2025, 11, 3, 10, 0),
            "Put a very long file name that goes on and on past the edge of the row so that it "
            "wraps onto a second line and then is cut off at the end of that second line.mov",
            "put", "Jobs \u203A Archive of the long project names", "Jobs/Archive"),
  };
  return in;
}

QImage window(const Model::Inputs& in) {
  ActivityWindowView view(Model::compute(in));
  view.setFixedSize(900, 640);  // the window's default size
  return grab(view);
}

Registration everything("activity-everything", [] { return window(busy()); });

Registration notSignedIn("activity-empty-signed-out", [] {
  Model::Inputs in;
  in.now = now;
  in.calendar = sydney;
  return window(in);
});

// The needle is two spaces, not a word, and the history is emptied, so no entry can match however
// the needle is read. The sync operations from busy() stay in.
Registration search("activity-search-no-match", [] {
  Model::Inputs in = busy();
  in.needle = "  ";
  in.history.clear();
  return window(in);
});

Registration kind("activity-kind-problems", [] {
  Model::Inputs in = busy();
  // The problem in busy() is a sync operation; its history has no entry of kind "failed". The week
  // leaves the November entry outside its range.
  in.filter = ActivityFilter::problems();
  in.range = ActivityRange::week;
  return window(in);
});

Registration rows("activity-history-rows", [] {
  Board board(QStringLiteral("History rows"));
  // Hover is set by hand, since a still picture has no pointer over the row. The fixed width keeps
  // the rows comparable with one another.
  auto add = [&](const QString& caption, const ActivityEntry& e, bool hover) {
    board.row(caption);
    auto* row = new HistoryRowView(HistoryRowModel::of(e, sydney), {});
    row->setFixedWidth(520);
    row->setHovered(hover);
    board.add(row);
  };
  const auto linked = entry(now, "Put 12 files in Shoot", "put", "Jobs \u203A Shoot", "Jobs/Shoot");
  add(QStringLiteral("put, place and folder"), linked, false);
  add(QStringLiteral("hovered"), linked, true);
  add(QStringLiteral("place, no folder, hovered"),
      entry(now, "Opened Budget.xlsx", "open", "Office"), true);
  add(QStringLiteral("no place"), entry(now, "Moved 3 files", "move", std::nullopt), false);
  // The place here is an empty string, not a missing one as in the row before, so both ways of
  // having no place are drawn.
  add(QStringLiteral("failed"), entry(now, "Could not send a.mov", "failed", ""), false);
  return board.image();
});

}  // namespace

}  // namespace trov::screens
