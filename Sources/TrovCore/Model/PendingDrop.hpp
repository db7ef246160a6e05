#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/Uuid.hpp"

namespace trov {

// Where a drop came from, and the phrase the log and the drop sheet use for it.
class DropSource {
 public:
  enum class Kind { window, dock, services, menu, volume };

  static DropSource window() { return DropSource(Kind::window); }
  static DropSource dock() { return DropSource(Kind::dock); }
  static DropSource services() { return DropSource(Kind::services); }
  static DropSource menu() { return DropSource(Kind::menu); }
  static DropSource volume(std::string name, bool isCard) {
    DropSource s(Kind::volume);
    s.name_ = std::move(name);
    s.isCard_ = isCard;
    return s;
  }

  Kind kind() const { return kind_; }
  // The volume's name and whether it is a camera card (volume only).
  const std::string& name() const { return name_; }
  bool isCard() const { return isCard_; }

  // "dropped on the window", …, or "from the card \"<name>\"" / "from the disk \"<name>\"".
  std::string describe() const;
  bool isVolume() const { return kind_ == Kind::volume; }

  bool operator==(const DropSource&) const = default;

 private:
  explicit DropSource(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string name_;
  bool isCard_ = false;
};

// Files and folders handed to the application, waiting for the person to say
// where in the trov they go. Lives only in memory; `id`, `urls` and `source`
// never change after it is made.
struct PendingDrop {
  Uuid id;
  std::vector<std::filesystem::path> urls;
  DropSource source;
  std::string suggestedTitle;
  std::optional<std::int64_t> fileCount;   // absent until counted
  std::optional<std::int64_t> totalBytes;  // absent until counted
  bool settling = false;                   // from a volume whose contents are still settling
  bool wantsShare = false;

  // Without a suggested title: the one item's name, or "<n> items".
  PendingDrop(Uuid id, std::vector<std::filesystem::path> urls, DropSource source,
              std::optional<std::string> suggestedTitle, bool settling, bool wantsShare);

  // "3 files · 1.2 GB", "Nothing to send", or "Counting" while not counted.
  std::string summary() const;

  bool operator==(const PendingDrop&) const = default;
};

}  // namespace trov
