#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovApp/Views/FolderBrowserModel.hpp"
#include "TrovCore/Model/PendingDrop.hpp"

namespace trov {

// The sheet that asks where a drop goes ("Where should this go?"): the folder
// browser, the tags, three switches, and the two answers the model takes.
class DropSheetModel {
 public:
  static constexpr std::size_t suggestionsShown = 6;

  enum class Switch { shareLink, alwaysStartHere, dontOfferDisk };

  // The sheet's own choices.
  struct Choices {
    Crumbs crumbs{};
    std::string tagText{};
    std::vector<std::string> chosenTags{};
    bool alwaysStartHere = false;
    bool makeShareLink = false;
    bool dontOfferDisk = false;
  };
  // What the sheet reads of the model.
  struct Inputs {
    PendingDrop drop;
    std::optional<std::vector<std::string>> availableTags{};
    std::optional<bool> sharesSupported{};
    Choices choices{};
  };

  struct Toggle {
    Switch which;
    std::string label;
    bool on = false;
    bool operator==(const Toggle&) const = default;
  };
  struct Sheet {
    std::string summary;  // "3 files · 1.2 GB", "Counting", …
    std::string source;   // how the files came
    bool showTags = false;
    std::vector<std::string> chosenTags;
    std::string tagText;
    std::vector<std::string> suggestions;  // at most 6
    std::vector<Toggle> toggles;
    bool operator==(const Sheet&) const = default;
  };

  static Sheet compute(const Inputs& in);
  // Known tags not chosen that hold the typed text in any letter case, in
  // the model's order (all of them; the sheet shows the first 6).
  static std::vector<std::string> suggestions(const std::optional<std::vector<std::string>>& known,
                                              const std::string& tagText,
                                              const std::vector<std::string>& chosen);
  // Return in the tag field: the typed tag, trimmed, joins the chosen ones
  // unless it is blank or chosen already (letter case counts).
  static void addTag(Choices& choices);

  // ---- the live sheet --------------------------------------------------------
  // What the sheet follows of the model and the two answers it gives.
  struct Ports {
    std::function<std::optional<std::string>()> defaultDestination;
    Published<std::optional<PendingDrop>>& pendingDrop;
    Published<std::optional<std::vector<std::string>>>& availableTags;
    Published<std::optional<bool>>& sharesSupported;
    // The drop goes to `destination` (a path in the trov) as the choices say.
    std::function<void(const PendingDrop& drop, const std::string& destination,
                       const Choices& choices)>
        confirm;
    std::function<void(const Uuid& drop, bool dontOfferDisk)> cancel;
    FolderBrowserModel::Ports browser;
  };

  // Starts with the drop's share wish and the remembered destination.
  DropSheetModel(Ports ports, PendingDrop drop);
  ~DropSheetModel();
  DropSheetModel(const DropSheetModel&) = delete;
  DropSheetModel& operator=(const DropSheetModel&) = delete;

  Published<Sheet> sheet;
  FolderBrowserModel& browser() { return *browser_; }
  const Choices& choices() const { return in_.choices; }

  void setTagText(std::string text);
  void addTag();
  void pickSuggestion(const std::string& tag);
  // Removes every chosen tag of that text.
  void removeTag(const std::string& tag);
  void set(Switch which, bool on);
  // "Put in the trov".
  void confirm();
  // "Not now" and Escape.
  void cancel();

 private:
  void update();

  Ports ports_;
  Inputs in_;
  std::unique_ptr<FolderBrowserModel> browser_;
  std::vector<Subscription> watching_;
};

}  // namespace trov
