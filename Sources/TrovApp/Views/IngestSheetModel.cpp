/*
 * Leads a person through sending a drive into the trov in three steps: what to take, where to put
 * it, and a last check. The state and the outside facts sit together in one Inputs value; update()
 * refreshes the facts, has compute() build the whole Sheet and publishes it if it differs. load()
 * lists the drive and picks everything, then workers ask who the client is and measure the top
 * items one after another. Worker results reach the state through the main queue, where they are
 * dropped if the model is gone.
 */
#include "TrovApp/Views/IngestSheetModel.hpp"

#include <algorithm>
#include <system_error>

#include "Platform/Collation.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

namespace fs = std::filesystem;

namespace {

bool hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

std::vector<std::string> namesOf(const std::vector<IngestSheetModel::Top>& tops) {
  std::vector<std::string> names;
  for (const auto& top : tops) names.push_back(top.name);
  return names;
}

std::string joinedPretty(const Crumbs& crumbs, const std::string& clientName) {
  return IngestSheetModel::pretty(joinedPath(crumbs), clientName);
}

}  // namespace

// Lists the visible items at the top of the drive in the order people expect of names. The type is
// read without following links, so a link to a folder is not listed as a folder.
std::vector<IngestSheetModel::Top> IngestSheetModel::list(const fs::path& volume) {
  std::vector<Top> tops;
  std::error_code ec;
  fs::directory_iterator it(volume, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (hidden(it->path())) continue;
    std::error_code typeError;
    const bool isDir = it->symlink_status(typeError).type() == fs::file_type::directory;
    tops.push_back({it->path().filename().string(), it->path(), !typeError && isDir});
  }
  // A listing that broke off partway is thrown away whole, so that a partial one does not pass for
  // the drive.
  if (ec) return {};
  std::stable_sort(tops.begin(), tops.end(), [](const Top& a, const Top& b) {
    return localizedStandardCompare(a.name, b.name) < 0;
  });
  return tops;
}

// Counts the regular files at or under one top item and adds up their bytes. Asked to stop, or
// stopped by an error, it returns what it has so far, so the caller must check the stop token
// before using the sum.
IngestSheetModel::Measured IngestSheetModel::measure(const fs::path& url, std::stop_token stop) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(url, ec);
  if (!ec && fs::is_regular_file(status)) {
    const auto size = fs::file_size(url, ec);
    // A file whose size can't be read still counts as one file, with no bytes.
    return {1, ec ? 0 : static_cast<std::int64_t>(size)};
  }
  Measured sum;
  // A link counts nothing, whatever it points at: the upload does not follow it.
  if (ec || fs::is_symlink(status)) return sum;
  fs::recursive_directory_iterator it(url, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return sum;
  for (; it != end; it.increment(ec)) {
    if (ec || stop.stop_requested()) break;
    if (hidden(it->path())) {
      // Skipping the entry alone would still walk into it, so a hidden folder's contents are shut
      // out here.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    std::error_code itemError;
    // The regular-file test follows links, so a link to a file passes it and has to be turned away
    // by the second test.
    if (!it->is_regular_file(itemError) || it->is_symlink(itemError) || itemError) continue;
    const auto size = it->file_size(itemError);
    ++sum.files;
    if (!itemError) sum.bytes += static_cast<std::int64_t>(size);
  }
  return sum;
}

// Items not measured yet count as nothing, so this and the byte sum below can grow until
// measured() is true.
std::int64_t IngestSheetModel::pickedFiles(const State& s) {
  std::int64_t n = 0;
  for (const auto& top : s.tops)
    if (s.picked.count(top.name)) n += top.files.value_or(0);
  return n;
}

std::int64_t IngestSheetModel::pickedBytes(const State& s) {
  std::int64_t n = 0;
  for (const auto& top : s.tops)
    if (s.picked.count(top.name)) n += top.bytes.value_or(0);
  return n;
}

// Gives no total as soon as one named item is unmeasured, so that a partial sum is not shown as
// the whole.
std::optional<std::int64_t> IngestSheetModel::totalBytes(const State& s,
                                                         const std::vector<std::string>& names) {
  std::int64_t sum = 0;
  for (const auto& top : s.tops) {
    if (std::find(names.begin(), names.end(), top.name) == names.end()) continue;
    if (!top.bytes) return std::nullopt;
    sum += *top.bytes;
  }
  return sum;
}

std::string IngestSheetModel::driveLine(const State& s) {
  std::int64_t n = 0;
  for (const auto& top : s.tops) {
    if (!top.files) return "Counting what's on it\u2026";
    n += *top.files;
  }
  const auto bytes = totalBytes(s, namesOf(s.tops));
  return (bytes ? Format::bytes(*bytes) : "Counting\u2026") + " \u00B7 " + Format::count(n, "file");
}

// Items left out need no measuring, so they don't hold up the start.
bool IngestSheetModel::measured(const State& s) {
  return std::all_of(s.tops.begin(), s.tops.end(), [&](const Top& top) {
    return !s.picked.count(top.name) || (top.files && top.bytes);
  });
}

bool IngestSheetModel::canGoOn(const Inputs& in) {
  switch (in.state.step) {
    case Step::what:
      return !in.state.picked.empty();
    // Any place will do: no crumbs means the top of the trov.
    case Step::place:
      return true;
    case Step::check:
      // The service is told the totals at the start: never partial ones.
      return !in.state.starting && !in.ingestBusy && in.connected && measured(in.state);
  }
  return false;
}

std::optional<std::string> IngestSheetModel::lastPlace(const Inputs& in) {
  // The last place is remembered by the drive's uuid, so a drive without one has none.
  if (!in.draft.uuid || !in.ingestPlaces) return std::nullopt;
  const auto found = in.ingestPlaces->find(*in.draft.uuid);
  if (found == in.ingestPlaces->end()) return std::nullopt;
  return found->second;
}

std::string IngestSheetModel::pretty(const std::string& path, const std::string& clientName) {
  const Crumbs pieces = crumbsOf(path);
  if (pieces.empty()) return clientName.empty() ? "the top of the trov" : clientName;
  std::string out;
  for (const auto& piece : pieces) out += (out.empty() ? "" : " \u203A ") + piece;
  return out;
}

// Empty means unknown, because the account or its numbers have not arrived. A plan of 0 counts as
// fitting whatever is picked. With a plan of 100 and 70 used, 30 picked bytes still fit and 31 do
// not.
std::optional<bool> IngestSheetModel::fits(const Inputs& in) {
  const auto& who = in.state.who;
  if (!who || !who->spaceUsed || !who->spacePlan) return std::nullopt;
  if (*who->spacePlan == 0) return true;
  return *who->spacePlan >= *who->spaceUsed + pickedBytes(in.state);
}

std::string IngestSheetModel::roomLine(const Inputs& in) {
  const auto& who = in.state.who;
  if (!who || !who->spaceUsed || !who->spacePlan) return "Trov checks this as it starts.";
  if (*who->spacePlan == 0) return "Fits.";
  // Use above the plan would give a negative number, so it is shown as no room.
  const std::int64_t free = std::max<std::int64_t>(*who->spacePlan - *who->spaceUsed, 0);
  if (fits(in) == true) return "Fits. " + Format::bytes(free) + " free in your trov.";
  return "Too big: " + Format::bytes(free) +
         " free in your trov. Leave some folders out, or ask for more room.";
}

// A guess from a fixed rate, which the upload limit can lower but not raise. Away from the office,
// a limit of 2 gives 2,000,000 bytes a second, so 4,000,000,000 bytes take 2000 seconds; a limit
// of 20 leaves the rate at 8,000,000. A limit under 0.1 counts as 100,000 bytes a second, which
// also keeps a limit of zero from dividing by zero.
std::string IngestSheetModel::howLong(const Inputs& in) {
  double rate = in.officeNodes ? 80'000'000.0 : 8'000'000.0;
  if (in.limitOn) {
    if (in.limitMBps < 0.1)
      rate = 100'000.0;
    else if (in.limitMBps * 1'000'000.0 < rate)
      rate = in.limitMBps * 1'000'000.0;
  }
  const double seconds =
      static_cast<double>(std::max<std::int64_t>(pickedBytes(in.state), 1)) / rate;
  return "About " + Format::timeLeft(seconds) + " " +
         (in.officeNodes ? "on the office network" : "from here");
}

IngestSheetModel::Sheet IngestSheetModel::compute(const Inputs& in) {
  const State& s = in.state;
  Sheet sheet;
  sheet.step = s.step;
  switch (s.step) {
    case Step::what:
      sheet.title = "What's going in";
      sheet.subtitle = "Pick the whole drive or just some folders.";
      break;
    case Step::place:
      sheet.title = "Where in the trov";
      sheet.subtitle = "Choose a folder, or make one.";
      break;
    case Step::check:
      sheet.title = "Ready to go";
      sheet.subtitle = "Nothing is copied to this computer. Files go straight from the drive.";
      break;
  }
  sheet.driveName = in.draft.name;
  sheet.driveLine = driveLine(s);
  const auto all = totalBytes(s, namesOf(s.tops));
  // Comparing sizes is enough because the picked names are taken from the listed items. An empty
  // drive would match with 0 and 0, hence the first test.
  sheet.everything = {"Everything on " + in.draft.name, all ? Format::bytes(*all) : "\u2026",
                      !s.tops.empty() && s.picked.size() == s.tops.size(), true};
  for (const auto& top : s.tops)
    sheet.rows.push_back({top.name, top.bytes ? Format::bytes(*top.bytes) : "\u2026",
                          s.picked.count(top.name) > 0, top.isDir});

  const auto last = lastPlace(in);
  // The last place is offered only while it differs from the one chosen.
  if (last && *last != joinedPath(s.crumbs)) sheet.lastTime = pretty(*last, in.clientName);
  sheet.destination = joinedPretty(s.crumbs, in.clientName);

  sheet.facts = {
      {"Going in", Format::bytes(pickedBytes(s)) + " in " + Format::count(pickedFiles(s), "file") +
                       ". Anything already in the trov is skipped."},
      {"To", sheet.destination},
      {"Room", roomLine(in), fits(in)},
      {"How long", howLong(in)},
  };
  sheet.keepAwake = s.keepAwake;
  sheet.emailMe = s.emailMe;
  sheet.busyNote = in.ingestBusy;

  // A start refused because Trov is busy says what the busy note says: once
  // is enough while the note shows.
  if (!(sheet.busyNote && s.error == IngestError::busyText)) sheet.error = s.error;
  sheet.back = s.step == Step::what ? "Cancel" : "Back";
  sheet.forward = s.step != Step::check ? "Next" : s.starting ? "Starting\u2026" : "Start ingest";
  sheet.canGoOn = canGoOn(in);
  return sheet;
}

// ---- the live sheet ---------------------------------------------------------------

IngestSheetModel::IngestSheetModel(Ports ports, IngestDraft draft)
    : ports_(std::move(ports)), in_{.draft = std::move(draft)} {
  // The browser keeps no place of its own: it reads and writes the crumbs in this state, so both
  // show the same one. Its constructor already reads them, which works because in_ is set up
  // before this body runs.
  browser_ = std::make_unique<FolderBrowserModel>(
      ports_.browser, FolderBrowserModel::Binding{[this] { return in_.state.crumbs; },
                                                  [this](Crumbs crumbs) {
                                                    in_.state.crumbs = std::move(crumbs);
                                                    update();
                                                  }});
  auto again = [this](const auto&) { update(); };
  watching_.push_back(ports_.settings.observe(again));
  watching_.push_back(ports_.connected.observe(again));
  watching_.push_back(ports_.lanNodes.subscribe(again));
  watching_.push_back(ports_.engine.job.subscribe(again));
  update();
}

// Asks the workers to stop, so a long measuring walk ends early instead of running through the
// rest of the drive.
IngestSheetModel::~IngestSheetModel() {
  workers_.stopAll();
}

void IngestSheetModel::update() {
  const AppSettings& settings = ports_.settings.get();
  in_.clientName = settings.clientName;
  in_.ingestPlaces = settings.ingestPlaces;
  in_.limitOn = settings.limitOn;
  in_.limitMBps = settings.limitMBps;
  in_.officeNodes = !ports_.lanNodes.get().empty();
  in_.ingestBusy = ports_.ingestBusy();
  in_.connected = ports_.connected.get();
  // compute() sees nothing but in_, so any outside fact the sheet shows has to be copied in above
  // first.
  Sheet next = compute(in_);
  if (next != sheet.get()) sheet.set(std::move(next));
}

void IngestSheetModel::load() {
  // The last place can be found here because the constructor's update() has already copied the
  // remembered places into in_.
  if (const auto last = lastPlace(in_)) in_.state.crumbs = crumbsOf(*last);
  in_.state.tops = list(in_.draft.volume);
  in_.state.picked.clear();
  for (const auto& top : in_.state.tops) in_.state.picked.insert(top.name);
  update();

  std::weak_ptr<bool> alive = alive_;
  // The worker is given the queue itself, so it need not reach through `this`, which is followed
  // only on the main queue after the alive check.
  MainQueue& queue = ports_.queue;
  workers_.start([api = ports_.api(), alive, &queue, this](std::stop_token stop) {
    std::optional<WhoAmI> who;
    try {
      who = api->whoami(stop);
    } catch (...) {
      // A failed question leaves the account unknown. The sheet then says that room is checked at
      // the start, and measuring goes ahead all the same.
      who.reset();
    }
    queue.post([alive, who, this] {
      if (alive.expired()) return;
      in_.state.who = who;
      update();
      measureFrom(0, in_.state.tops);
    });
  });
}

// Measures one item and, once its result is in, calls itself for the next, so the drive is read by
// one walk at a time and the sheet fills in row by row. The order is a copy, and results are
// matched to the state by name, not by position.
void IngestSheetModel::measureFrom(std::size_t index, std::vector<Top> order) {
  if (index >= order.size()) return;
  std::weak_ptr<bool> alive = alive_;
  MainQueue& queue = ports_.queue;
  workers_.start([alive, &queue, this, index, order = std::move(order)](std::stop_token stop) {
    const Measured sum = measure(order[index].url, stop);
    // A stopped walk has a partial sum, which must not be stored as a finished one.
    if (stop.stop_requested()) return;
    queue.post([alive, this, index, order, sum] {
      if (alive.expired()) return;
      for (auto& top : in_.state.tops) {
        if (top.name != order[index].name) continue;
        top.files = sum.files;
        top.bytes = sum.bytes;
        break;
      }
      update();
      measureFrom(index + 1, order);
    });
  });
}

void IngestSheetModel::toggle(const std::string& name) {
  auto& picked = in_.state.picked;
  // Erasing reports whether the name was there; if it was not, the item was unpicked and is picked
  // now.
  if (!picked.erase(name)) picked.insert(name);
  update();
}

void IngestSheetModel::toggleEverything() {
  auto& s = in_.state;
  // Clears only when everything is picked. With 3 of 5 picked, the first press picks all 5 and the
  // next one none.
  if (s.picked.size() == s.tops.size()) {
    s.picked.clear();
  } else {
    for (const auto& top : s.tops) s.picked.insert(top.name);
  }
  update();
}

void IngestSheetModel::back() {
  switch (in_.state.step) {
    case Step::what:
      // On the first step, going back cancels the ingest by clearing the pending draft. Nothing of
      // the model is touched afterwards, which matters if a watcher closes the sheet during the
      // call.
      ports_.pendingIngest.set(std::nullopt);
      return;
    case Step::place:
      in_.state.step = Step::what;
      break;
    case Step::check:
      in_.state.step = Step::place;
      break;
  }
  update();
}

void IngestSheetModel::next() {
  // The rule behind the button is asked again here, so a call that comes while a start is out does
  // not start a second one.
  if (!canGoOn(in_)) return;
  switch (in_.state.step) {
    case Step::what:
      in_.state.step = Step::place;
      break;
    case Step::place:
      in_.state.step = Step::check;
      break;
    case Step::check:
      start();
      return;
  }
  update();
}

void IngestSheetModel::useLastPlace() {
  if (const auto last = lastPlace(in_)) {
    in_.state.crumbs = crumbsOf(*last);
    update();
    // The crumbs were set directly and not through the browser, so it has to be told to list the
    // new place.
    browser_->placeChanged();
  }
}

void IngestSheetModel::setKeepAwake(bool on) {
  in_.state.keepAwake = on;
  update();
}

void IngestSheetModel::setEmailMe(bool on) {
  in_.state.emailMe = on;
  update();
}

void IngestSheetModel::start() {
  State& s = in_.state;
  // Set and published before the port is called: the button reads as starting and canGoOn()
  // refuses from here on. Only a failure clears it again, so the person can retry.
  s.starting = true;
  s.error.reset();
  update();
  std::vector<fs::path> picks;
  // Unpicked items go along by name, picked ones by path.
  std::vector<std::string> leftOut;
  for (const auto& top : s.tops) {
    if (s.picked.count(top.name))
      picks.push_back(top.url);
    else
      leftOut.push_back(top.name);
  }
  std::weak_ptr<bool> alive = alive_;
  ports_.start(in_.draft,
               Start{.picks = std::move(picks),
                     .leftOut = std::move(leftOut),
                     .destination = joinedPath(s.crumbs),
                     .files = pickedFiles(s),
                     .bytes = pickedBytes(s),
                     .emailMe = s.emailMe,
                     .keepAwake = s.keepAwake},
               [alive, this](std::exception_ptr error) {
                 if (alive.expired()) return;
                 if (!error) {
                   const auto& pending = ports_.pendingIngest.get();
                   // The draft is cleared only if it is still this one, so another drive's draft
                   // that has taken its place is kept.
                   if (pending && pending->id == in_.draft.id)
                     ports_.pendingIngest.set(std::nullopt);
                   return;
                 }
                 in_.state.error = errorSentence(error);
                 in_.state.starting = false;
                 update();
               });
}

}  // namespace trov
