#include <stdexcept>

#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/NotBuilt.hpp"

// Not built yet: each operation says so once and finishes at once.

namespace trov {

void AppModel::offerDrop(const std::vector<std::filesystem::path>&, const DropSource&,
                         const std::optional<std::string>&, bool, bool) {
  reportNotBuilt("AppModel::offerDrop");
}

void AppModel::confirmDrop(const Uuid&, const std::string&, const std::string&,
                           const std::vector<std::string>&, bool, bool) {
  reportNotBuilt("AppModel::confirmDrop");
}

void AppModel::cancelDrop(const std::optional<Uuid>&, bool) {
  reportNotBuilt("AppModel::cancelDrop");
}

void AppModel::chooseFiles() {
  reportNotBuilt("AppModel::chooseFiles");
}

void AppModel::createFolder(
    const std::string&,
    std::function<void(std::optional<std::string> path, std::exception_ptr error)> done) {
  reportNotBuilt("AppModel::createFolder");
  if (done) done(std::nullopt, std::make_exception_ptr(std::logic_error("not built")));
}

void AppModel::present(const PendingDrop&) {
  reportNotBuilt("AppModel::present");
}

void AppModel::count(const PendingDrop&) {
  reportNotBuilt("AppModel::count");
}

void AppModel::rememberVolume(const PendingDrop&, VolumeRules::Answer) {
  reportNotBuilt("AppModel::rememberVolume");
}

void AppModel::nextDrop() {
  reportNotBuilt("AppModel::nextDrop");
}

}  // namespace trov
