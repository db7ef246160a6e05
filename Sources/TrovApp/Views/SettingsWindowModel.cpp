/*
 * Decides which sheet lies over the Settings window. Each of the five model fields is subscribed
 * to the same update, which asks wanted for the sheet due and publishes it in sheet. Closing goes
 * the other way: dismissed clears the model's field, and the sheet follows from that change.
 */
#include "TrovApp/Views/SettingsWindowModel.hpp"

#include "TrovApp/App/AppModel.hpp"

namespace trov {

namespace {

using Sheet = SettingsWindowModel::Sheet;
using SheetAsk = SettingsWindowModel::SheetAsk;

// What the model asks of one sheet; none when it does not ask for it.
std::optional<SheetAsk> asked(const AppModel& model, Sheet sheet) {
  switch (sheet) {
    case Sheet::signIn:
      if (model.showConnect.get()) return SheetAsk{sheet, ""};
      break;
    case Sheet::setup:
      if (model.showSetup.get()) return SheetAsk{sheet, ""};
      break;
    case Sheet::drop:
      if (const auto& drop = model.pendingDrop.get()) return SheetAsk{sheet, drop->id.uuidString()};
      break;
    case Sheet::ingest:
      if (const auto& draft = model.pendingIngest.get())
        return SheetAsk{sheet, draft->id.uuidString()};
      break;
    case Sheet::ingestResult:
      if (const auto& outcome = model.ingestOutcome.get())
        return SheetAsk{sheet, outcome->id.uuidString()};
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SettingsWindowModel::SheetAsk> SettingsWindowModel::wanted(
    const AppModel& model, const std::optional<SheetAsk>& showing) {
  // Asked again rather than returned as it was, so a new id gets through: if drop A is showing and
  // drop B replaces it in the model, the result carries B's id.
  if (showing)
    if (auto still = asked(model, showing->sheet)) return still;
  for (const Sheet sheet :
       {Sheet::signIn, Sheet::setup, Sheet::drop, Sheet::ingest, Sheet::ingestResult})
    if (auto ask = asked(model, sheet)) return ask;
  return std::nullopt;
}

bool SettingsWindowModel::dismissable(Sheet sheet) {
  // Keep in step with dismissed, which clears a field for these same two sheets.
  return sheet == Sheet::setup || sheet == Sheet::drop;
}

SettingsWindowModel::SettingsWindowModel(AppModel& model) : model_(model) {
  // Holds this, so the object must stay at its address while the subscriptions in watching_ live.
  auto again = [this](const auto&) { update(); };
  watching_.push_back(model_.showConnect.subscribe(again));
  watching_.push_back(model_.showSetup.subscribe(again));
  watching_.push_back(model_.pendingDrop.subscribe(again));
  watching_.push_back(model_.pendingIngest.subscribe(again));
  watching_.push_back(model_.ingestOutcome.subscribe(again));
  // Picks up whatever was asked for before the subscriptions existed.
  update();
}

void SettingsWindowModel::update() {
  auto next = wanted(model_, sheet.get());
  // Skips the set when nothing changed, so an unrelated field does not publish the same sheet
  // again.
  if (next != sheet.get()) sheet.set(std::move(next));
}

void SettingsWindowModel::shown() {
  model_.housekeeping().measureCache();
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
