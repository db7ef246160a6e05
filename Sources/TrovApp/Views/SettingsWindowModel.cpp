#include "TrovApp/Views/SettingsWindowModel.hpp"

namespace trov {

namespace {

using Sheet = SettingsWindowModel::Sheet;
using SheetAsk = SettingsWindowModel::SheetAsk;

// What the model asks of one sheet; none when it does not ask for it.
std::optional<SheetAsk> asked(const SettingsWindowModel::Ports& ports, Sheet sheet) {
  switch (sheet) {
    case Sheet::signIn:
      if (ports.showConnect.get()) return SheetAsk{sheet, ""};
      break;
    case Sheet::setup:
      if (ports.showSetup.get()) return SheetAsk{sheet, ""};
      break;
    case Sheet::drop:
      if (const auto& drop = ports.pendingDrop.get()) return SheetAsk{sheet, drop->id.uuidString()};
      break;
    case Sheet::ingest:
      if (const auto& draft = ports.pendingIngest.get())
        return SheetAsk{sheet, draft->id.uuidString()};
      break;
    case Sheet::ingestResult:
      if (const auto& outcome = ports.ingestOutcome.get())
        return SheetAsk{sheet, outcome->id.uuidString()};
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SettingsWindowModel::SheetAsk> SettingsWindowModel::wanted(
    const Ports& ports, const std::optional<SheetAsk>& showing) {
  if (showing)
    if (auto still = asked(ports, showing->sheet)) return still;
  for (const Sheet sheet :
       {Sheet::signIn, Sheet::setup, Sheet::drop, Sheet::ingest, Sheet::ingestResult})
    if (auto ask = asked(ports, sheet)) return ask;
  return std::nullopt;
}

bool SettingsWindowModel::dismissable(Sheet sheet) {
  return sheet == Sheet::setup || sheet == Sheet::drop;
}

SettingsWindowModel::SettingsWindowModel(Ports ports) : ports_(std::move(ports)) {
  auto again = [this](const auto&) { update(); };
  watching_.push_back(ports_.showConnect.subscribe(again));
  watching_.push_back(ports_.showSetup.subscribe(again));
  watching_.push_back(ports_.pendingDrop.subscribe(again));
  watching_.push_back(ports_.pendingIngest.subscribe(again));
  watching_.push_back(ports_.ingestOutcome.subscribe(again));
  update();
}

void SettingsWindowModel::update() {
  auto next = wanted(ports_, sheet.get());
  if (next != sheet.get()) sheet.set(std::move(next));
}

void SettingsWindowModel::shown() {
  ports_.measureCache();
}

void SettingsWindowModel::dismissed(Sheet sheet) {
  switch (sheet) {
    case Sheet::setup:
      ports_.showSetup.set(false);
      break;
    case Sheet::drop:
      ports_.pendingDrop.set(std::nullopt);
      break;
    case Sheet::signIn:
    case Sheet::ingest:
    case Sheet::ingestResult:
      break;  // only the model or the sheet's own buttons close these
  }
}

}  // namespace trov
