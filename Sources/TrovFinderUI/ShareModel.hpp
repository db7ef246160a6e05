#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Background.hpp"
#include "FinderUIPorts.hpp"
#include "Platform/Published.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {

// The share window's state: loads the chosen items, holds the person's
// choices and makes the link, which goes to the clipboard (through Trov,
// which owns it) and into the shared activity list. Lives on the main queue.
class ShareModel {
 public:
  ShareModel(FinderUIPorts ports, TrovActions actions, std::vector<std::int64_t> ids,
             std::string clientName);

  const std::vector<std::int64_t>& ids() const { return ids_; }
  const std::string& clientName() const { return clientName_; }

  Published<std::vector<TrovItem>> items{};
  Published<ShareAudience> audience{ShareAudience::link};
  Published<ShareExpiry> expiry{ShareExpiry::week};
  Published<std::string> message{};
  Published<bool> working{false};
  Published<std::optional<std::string>> problem{};
  Published<std::optional<TrovShare>> made{};
  // Whether the made link reached the clipboard; when it did not, the window
  // says so and the person copies the link it shows.
  Published<bool> copied{false};

  void load();
  // Does nothing while a link is being made.
  void make();
  // The person left: a link still being made is stopped, and if it comes
  // all the same it is neither copied nor noted.
  void cancel();

  // "Share a.txt and 2 more", "Share this", "Link copied", "Link made".
  std::string title() const;
  bool canMake() const { return !working.get() && !items->empty(); }
  // Under the link: its audience and "runs out …", joined by " · ", after
  // the sentence that says it could not be copied when it was not.
  std::string sentence() const;
  // The activity list's line for a made share.
  std::string activityText(const TrovShare& share) const;

 private:
  FinderUIPorts ports_;
  TrovActions actions_;
  std::vector<std::int64_t> ids_;
  std::string clientName_;
  bool cancelled_ = false;
  std::stop_source making_;
  Background background_;
};

}  // namespace trov
