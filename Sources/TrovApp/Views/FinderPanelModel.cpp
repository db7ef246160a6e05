/*
 * Turns the settings, the mount's state and the folders fetched last into one Shape for the panel
 * to draw, and sends the person's changes back out through the ports. A showing starts with
 * appeared(), which refreshes the mount, then fetches the folders, and runs the callback as things
 * change so that the caller can ask for shape() again. shape() keeps nothing itself: the model's
 * own state is the folder list and the flag for a fetch that is out.
 */
#include "TrovApp/Views/FinderPanelModel.hpp"

#include "TrovCore/Model/Format.hpp"

namespace trov {

FinderPanelModel::Shape FinderPanelModel::shape() const {
  const AppSettings& settings = ports_.settings.get();
  FinderMount& finder = ports_.finder;
  const auto& state = finder.state.get();
  Shape shape{.switchOn = settings.finderOn,
              .switchEnabled = ports_.connected.get(),
              .picker = settings.finderOn,
              .showEverything = settings.finderFolders.has_value(),
              .state = state.kind};
  // A repeated fetch leaves the old rows up: loading shows only while there are no rows, and with
  // no rows and no fetch the list stays at none.
  if (loading_ && tops_.empty())
    shape.list = List::loading;
  else if (!tops_.empty())
    shape.list = List::folders;
  const std::vector<std::string> among = names();
  for (const TrovFolder& folder : tops_)
    shape.rows.push_back({.name = folder.name,
                          .shown = ports_.shown(folder.name, among),
                          .chip = folder.areaLabel(),
                          .archive = folder.isArchive()});
  using Kind = FinderMount::State::Kind;
  // A reason or a held count still set while the mount is in another state is not shown.
  if (state.kind == Kind::on) {
    if (const auto& reason = finder.disconnectedReason.get())
      shape.disconnected = "Disconnected: " + *reason;
    if (const auto& held = finder.held.get(); held && held->files > 0)
      shape.held =
          Format::count(held->files, "file") + " downloaded, " + Format::bytes(held->bytes);
  }
  if (state.kind == Kind::failed) shape.failure = state.failure;
  return shape;
}

void FinderPanelModel::appeared(std::function<void()> changed) {
  auto alive = ports_.lifeline();
  ports_.finder.refresh([this, alive, changed] {
    if (!alive()) return;
    if (changed) changed();
    // Fetched at every showing: the window outlives its showings, and the
    // trov gains and loses top folders meanwhile. The folders shown stay
    // until the answer replaces them.
    if (!ports_.connected.get() || loading_) return;
    // Set before the fetch, so that an answer given during the call still leaves the flag cleared.
    loading_ = true;
    if (changed) changed();
    fetch_([this, alive, changed](std::vector<TrovFolder> folders, std::exception_ptr error) {
      if (!alive()) return;
      // A failed fetch shows as no folders; the next showing tries again.
      tops_ = error ? std::vector<TrovFolder>{} : std::move(folders);
      loading_ = false;
      if (changed) changed();
    });
  });
}

void FinderPanelModel::setSwitch(bool on) {
  ports_.setSwitch(on);
}

void FinderPanelModel::setShown(const std::string& folder, bool shown) {
  ports_.setShown(folder, names(), shown);
}

void FinderPanelModel::showEverything() {
  ports_.settings.change([](AppSettings& settings) { settings.finderFolders.reset(); });
}

std::vector<std::string> FinderPanelModel::names() const {
  std::vector<std::string> names;
  for (const TrovFolder& folder : tops_) names.push_back(folder.name);
  return names;
}

}  // namespace trov
