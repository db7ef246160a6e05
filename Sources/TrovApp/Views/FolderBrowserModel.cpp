/*
 * Lets a person walk the trov's folders and make new ones, publishing the whole picture as one
 * Browser value. The taps change the caller's place through the binding and then call load(),
 * which fetches the folders there; setNewName() and makeFolder() work on the name field. The
 * private fields hold the state, and update() rebuilds the picture from them after each change.
 * Answers come later, so each one first checks that the model still exists and, for a listing,
 * that the place is still the one asked about.
 */
#include "TrovApp/Views/FolderBrowserModel.hpp"

#include <algorithm>

#include "Platform/Text.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

std::string joinedPath(const Crumbs& crumbs) {
  std::string path;
  for (const auto& crumb : crumbs) path += (path.empty() ? "" : "/") + crumb;
  return path;
}

Crumbs crumbsOf(const std::string& path) {
  Crumbs crumbs;
  for (std::string_view piece : pathComponents(path)) crumbs.emplace_back(piece);
  return crumbs;
}

// The closures keep a reference to the model, so it has to outlive every browser that uses these
// ports.
FolderBrowserModel::Ports FolderBrowserModel::portsOf(AppModel& model) {
  return {
      .fetch = [&model](const std::string& path,
                        Folders done) { model.drops().fetchFolders(path, std::move(done)); },
      .create = [&model](const std::string& path,
                         Made done) { model.drops().createFolder(path, std::move(done)); },
      .clientName = [&model] { return model.settings().clientName; },
  };
}

FolderBrowserModel::FolderBrowserModel(Ports ports, Binding crumbs)
    : ports_(std::move(ports)), crumbs_(std::move(crumbs)) {
  // Reads the place through the binding at once, so the binding must already work while the
  // browser is being built. Nothing is fetched until load().
  update();
}

FolderBrowserModel::~FolderBrowserModel() = default;

void FolderBrowserModel::update() {
  Browser next;
  const Crumbs crumbs = crumbs_.get();
  const std::string client = ports_.clientName ? ports_.clientName() : "";
  next.trail.push_back({client.empty() ? "Trov" : client, crumbs.empty() ? Tone::ink : Tone::soft});
  // The last crumb is where the person stands and gets the ink tone. With the crumbs A and B, the
  // root and A are soft and B is ink; with none, the root itself is ink.
  for (std::size_t i = 0; i < crumbs.size(); ++i)
    next.trail.push_back({crumbs[i], i + 1 == crumbs.size() ? Tone::ink : Tone::soft});
  if (loading_) {
    next.listing = Listing::loading;
  } else if (error_) {
    next.listing = Listing::error;
    next.message = *error_;
  } else if (folders_.empty()) {
    next.listing = Listing::empty;
    next.message = "No folders yet";
  } else {
    next.listing = Listing::rows;
    for (const auto& folder : folders_) {
      Row row{folder.name};
      if (crumbs.empty() && folder.area) {
        row.chip = folder.areaLabel();
        row.chipNeutral = folder.isArchive();
      }
      next.rows.push_back(std::move(row));
    }
  }
  next.newName = newName_;
  next.makeTitle = making_ ? "Making" : "New folder";
  next.canMake = !making_ && !trimmedBlanks(newName_).empty();
  // Publishing only a changed picture spares the watchers a redraw for nothing.
  if (next != browser.get()) browser.set(std::move(next));
}

void FolderBrowserModel::fail(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    // A 404 from the server is taken as a trov without folder listing, not as a failure to report
    // in its own words. The old rows are dropped with it.
    if (e.kind() == TrovAPIError::Kind::server && e.status() == 404) {
      folders_.clear();
      error_ = "This trov does not list folders yet.";
      return;
    }
    error_ = e.errorDescription();
  } catch (...) {
    error_ = errorSentence(std::current_exception());
  }
}

void FolderBrowserModel::load() {
  loading_ = true;
  error_.reset();
  update();
  // The path is fixed here because the person may move on before the answer comes.
  const std::string p = joinedPath(crumbs_.get());
  std::weak_ptr<bool> alive = alive_;
  ports_.fetch(p, [this, alive, p](std::vector<TrovFolder> folders, std::exception_ptr error) {
    if (alive.expired()) return;
    if (error) {
      fail(error);  // shown even when the person has moved on
      loading_ = false;
      update();
      return;
    }
    // An answer for a place already left must not replace the rows of the current one. The list is
    // copied, not moved, since the next line may need it too.
    if (joinedPath(crumbs_.get()) == p) folders_ = folders;
    if (p.empty()) topFolders_ = folders;
    // A browser opened deep inside the trov has not seen the top folders yet, so they are fetched
    // as well. Loading lasts until that second answer, and a failure there counts as no top
    // folders rather than as an error.
    if (topFolders_.empty() && !p.empty()) {
      ports_.fetch("", [this, alive](std::vector<TrovFolder> top, std::exception_ptr error) {
        if (alive.expired()) return;
        topFolders_ = error ? std::vector<TrovFolder>{} : std::move(top);
        loading_ = false;
        update();
      });
      update();
      return;
    }
    loading_ = false;
    update();
  });
}

void FolderBrowserModel::tapRoot() {
  crumbs_.set({});
  load();
}

void FolderBrowserModel::tapCrumb(std::size_t index) {
  Crumbs crumbs = crumbs_.get();
  // An index past the end leaves the place as it is, and the list is just fetched again.
  if (index < crumbs.size()) crumbs.resize(index + 1);
  crumbs_.set(std::move(crumbs));
  load();
}

void FolderBrowserModel::tapFolder(const std::string& name) {
  Crumbs crumbs = crumbs_.get();
  crumbs.push_back(name);
  crumbs_.set(std::move(crumbs));
  load();
}

void FolderBrowserModel::setNewName(std::string name) {
  newName_ = std::move(name);
  update();
}

void FolderBrowserModel::placeChanged() {
  load();
}

void FolderBrowserModel::makeFolder() {
  std::string name = trimmedBlanks(newName_);
  // A slash would make the name a path of several folders: "a/b" becomes "a b".
  std::replace(name.begin(), name.end(), '/', ' ');
  if (name.empty() || making_) return;
  // Set before the request goes out, so a second press returns early instead of making the folder
  // twice.
  making_ = true;
  error_.reset();
  update();
  Crumbs target = crumbs_.get();
  target.push_back(name);
  std::weak_ptr<bool> alive = alive_;
  ports_.create(joinedPath(target),
                [this, alive](std::optional<std::string> made, std::exception_ptr error) {
                  if (alive.expired()) return;
                  if (error || !made) {
                    error_ = error ? errorSentence(error) : "The folder was not made.";
                    making_ = false;
                    update();
                    return;
                  }
                  // Goes to the path the answer gives, which need not be the one asked for.
                  crumbs_.set(crumbsOf(*made));
                  newName_.clear();
                  load();
                  making_ = false;
                  update();
                });
}

}  // namespace trov
