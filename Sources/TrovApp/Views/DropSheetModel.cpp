/*
 * Works out what the drop sheet shows and hands the person's answer to the model. The choices live
 * in in_, and the folder browser reads and writes its crumbs there too. Edits to tags and
 * switches, and news from the model, end in update(), which computes the whole sheet afresh and
 * publishes it if it differs. confirm() and cancel() then answer for the drop by its id.
 */
#include "TrovApp/Views/DropSheetModel.hpp"

#include <algorithm>

#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"
#include "TrovApp/App/AppModel.hpp"

namespace trov {

// An unknown tag list gives no suggestions, and a blank needle lets every unchosen tag through.
// Chosen tags are matched exactly, the typed text in any case: with Raw, Drone and Audio known and
// Drone chosen, " R" gives only Raw.
std::vector<std::string> DropSheetModel::suggestions(
    const std::optional<std::vector<std::string>>& known, const std::string& tagText,
    const std::vector<std::string>& chosen) {
  const std::string needle = unicodeLowercased(trimmedBlanks(tagText));
  std::vector<std::string> out;
  for (const auto& tag : known.value_or(std::vector<std::string>{})) {
    if (std::find(chosen.begin(), chosen.end(), tag) != chosen.end()) continue;
    if (!needle.empty() && unicodeLowercased(tag).find(needle) == std::string::npos) continue;
    out.push_back(tag);
  }
  return out;
}

void DropSheetModel::addTag(Choices& choices) {
  const std::string tag = trimmedBlanks(choices.tagText);
  if (tag.empty()) return;
  auto& chosen = choices.chosenTags;
  // A tag chosen already leaves the typed text in the field; only a tag that joins clears it.
  if (std::find(chosen.begin(), chosen.end(), tag) != chosen.end()) return;
  chosen.push_back(tag);
  choices.tagText.clear();
}

DropSheetModel::Sheet DropSheetModel::compute(const Inputs& in) {
  Sheet sheet;
  sheet.summary = in.drop.summary();
  sheet.source = in.drop.source.describe();
  sheet.showTags = in.availableTags && !in.availableTags->empty();
  sheet.chosenTags = in.choices.chosenTags;
  sheet.tagText = in.choices.tagText;
  sheet.suggestions = suggestions(in.availableTags, in.choices.tagText, in.choices.chosenTags);
  if (sheet.suggestions.size() > suggestionsShown) sheet.suggestions.resize(suggestionsShown);
  // An unset optional is not equal to false, so the switch shows until the model says that shares
  // are not supported.
  if (in.sharesSupported != false)
    sheet.toggles.push_back({Switch::shareLink, "And make a share link", in.choices.makeShareLink});
  sheet.toggles.push_back(
      {Switch::alwaysStartHere, "Always start here on this computer", in.choices.alwaysStartHere});
  if (in.drop.source.isVolume())
    sheet.toggles.push_back(
        {Switch::dontOfferDisk, "Do not offer this disk again", in.choices.dontOfferDisk});
  return sheet;
}

DropSheetModel::DropSheetModel(AppModel& model, PendingDrop drop)
    : model_(model), in_{.drop = std::move(drop)} {
  in_.choices.makeShareLink = in_.drop.wantsShare;
  // The crumbs are set before the browser is made, so its first read through the binding finds the
  // remembered folder.
  if (const auto& remembered = model_.settings().defaultDestination)
    in_.choices.crumbs = crumbsOf(*remembered);
  browser_ = std::make_unique<FolderBrowserModel>(
      FolderBrowserModel::portsOf(model_),
      FolderBrowserModel::Binding{
          [this] { return in_.choices.crumbs; },
          [this](Crumbs crumbs) { in_.choices.crumbs = std::move(crumbs); }});
  auto again = [this](const auto&) { update(); };
  // The model fills in the counts of the drop on screen.
  watching_.push_back(model_.pendingDrop.subscribe([this](const auto& pending) {
    // Another drop, or none, may be pending by now; the id check keeps this sheet on its own drop.
    if (pending && pending->id == in_.drop.id) in_.drop = *pending;
    update();
  }));
  watching_.push_back(model_.availableTags.subscribe(again));
  watching_.push_back(model_.sharesSupported.subscribe(again));
  update();
}

DropSheetModel::~DropSheetModel() = default;

void DropSheetModel::update() {
  in_.availableTags = model_.availableTags.get();
  in_.sharesSupported = model_.sharesSupported.get();
  Sheet next = compute(in_);
  // An equal sheet is not set again, so an update that changes nothing shown publishes nothing.
  if (next != sheet.get()) sheet.set(std::move(next));
}

void DropSheetModel::setTagText(std::string text) {
  in_.choices.tagText = std::move(text);
  update();
}

void DropSheetModel::addTag() {
  addTag(in_.choices);
  update();
}

void DropSheetModel::pickSuggestion(const std::string& tag) {
  // No check for duplicates here: suggestions() has already left out the chosen tags.
  in_.choices.chosenTags.push_back(tag);
  in_.choices.tagText.clear();
  update();
}

void DropSheetModel::removeTag(const std::string& tag) {
  std::erase(in_.choices.chosenTags, tag);
  update();
}

void DropSheetModel::set(Switch which, bool on) {
  switch (which) {
    case Switch::shareLink:
      in_.choices.makeShareLink = on;
      break;
    case Switch::alwaysStartHere:
      in_.choices.alwaysStartHere = on;
      break;
    case Switch::dontOfferDisk:
      in_.choices.dontOfferDisk = on;
      break;
  }
  update();
}

void DropSheetModel::confirm() {
  // A copy, so the tags passed on stay as they are even if the call changes the sheet's choices.
  const Choices c = in_.choices;
  model_.drops().confirm(in_.drop.id, joinedPath(c.crumbs), in_.drop.suggestedTitle, c.chosenTags,
                         {.alwaysStartHere = c.alwaysStartHere, .makeShareLink = c.makeShareLink});
}

void DropSheetModel::cancel() {
  model_.drops().cancel(in_.drop.id, in_.choices.dontOfferDisk);
}

}  // namespace trov
