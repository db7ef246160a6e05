#include "TrovApp/Views/FinderPanelModel.hpp"

#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

FinderPanelModel::Shape FinderPanelModel::shape() const {
  const AppSettings& settings = model_.settings();
  FinderMount& finder = model_.finder();
  const auto& state = finder.state.get();
  Shape shape{.switchOn = settings.finderOn,
              .switchEnabled = model_.isConnected(),
              .picker = settings.finderOn,
              .showEverything = settings.finderFolders.has_value(),
              .state = state.kind};
  if (loading_ && tops_.empty())
    shape.list = List::loading;
  else if (!tops_.empty())
    shape.list = List::folders;
  const std::vector<std::string> among = names();
  for (const TrovFolder& folder : tops_)
    shape.rows.push_back({.name = folder.name,
                          .shown = model_.handOver().folderBinding(folder.name, among).get(),
                          .chip = folder.areaLabel(),
                          .archive = folder.isArchive()});
  using Kind = FinderMount::State::Kind;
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
  auto ref = model_.ref();
  model_.finder().refresh([this, ref, changed] {
    if (!ref.get()) return;
    if (changed) changed();
    if (!model_.isConnected() || !tops_.empty() || loading_) return;
    loading_ = true;
    if (changed) changed();
    fetch_([this, ref, changed](std::vector<TrovFolder> folders, std::exception_ptr error) {
      if (!ref.get()) return;
      // A failed fetch shows as no folders; the next showing tries again.
      tops_ = error ? std::vector<TrovFolder>{} : std::move(folders);
      loading_ = false;
      if (changed) changed();
    });
  });
}

void FinderPanelModel::setSwitch(bool on) {
  model_.handOver().finderSwitch().set(on);
}

void FinderPanelModel::setShown(const std::string& folder, bool shown) {
  model_.handOver().folderBinding(folder, names()).set(shown);
}

void FinderPanelModel::showEverything() {
  model_.changeSettings([](AppSettings& settings) { settings.finderFolders.reset(); });
}

std::vector<std::string> FinderPanelModel::names() const {
  std::vector<std::string> names;
  for (const TrovFolder& folder : tops_) names.push_back(folder.name);
  return names;
}

}  // namespace trov
