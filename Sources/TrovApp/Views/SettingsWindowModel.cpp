#include "TrovApp/Views/SettingsWindowModel.hpp"

#include "TrovApp/App/AppModel.hpp"

namespace trov {

std::optional<SettingsWindowModel::SheetAsk> SettingsWindowModel::wanted(const AppModel& model) {
  if (model.showConnect.get()) return SheetAsk{Sheet::signIn, ""};
  if (model.showSetup.get()) return SheetAsk{Sheet::setup, ""};
  if (const auto& drop = model.pendingDrop.get())
    return SheetAsk{Sheet::drop, drop->id.uuidString()};
  if (const auto& draft = model.pendingIngest.get())
    return SheetAsk{Sheet::ingest, draft->id.uuidString()};
  if (const auto& outcome = model.ingestOutcome.get())
    return SheetAsk{Sheet::ingestResult, outcome->id.uuidString()};
  return std::nullopt;
}

bool SettingsWindowModel::dismissable(Sheet sheet) {
  return sheet == Sheet::setup || sheet == Sheet::drop;
}

SettingsWindowModel::SettingsWindowModel(AppModel& model) : model_(model) {
  auto again = [this](const auto&) { update(); };
  watching_.push_back(model_.showConnect.subscribe(again));
  watching_.push_back(model_.showSetup.subscribe(again));
  watching_.push_back(model_.pendingDrop.subscribe(again));
  watching_.push_back(model_.pendingIngest.subscribe(again));
  watching_.push_back(model_.ingestOutcome.subscribe(again));
  update();
}

void SettingsWindowModel::update() {
  auto next = wanted(model_);
  if (next != sheet.get()) sheet.set(std::move(next));
}

void SettingsWindowModel::shown() {
  model_.measureCache();
}

void SettingsWindowModel::dismissed(Sheet sheet) {
  switch (sheet) {
    case Sheet::setup:
      model_.showSetup.set(false);
      break;
    case Sheet::drop:
      model_.pendingDrop.set(std::nullopt);
      break;
    case Sheet::signIn:
    case Sheet::ingest:
    case Sheet::ingestResult:
      break;  // only the model or the sheet's own buttons close these
  }
}

}  // namespace trov
