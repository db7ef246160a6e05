#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TrovApp/Mount/FinderMount.hpp"
#include "TrovApp/Views/SharedPorts.hpp"
#include "TrovCore/Service/TrovFolder.hpp"

namespace trov {

// The Settings window's "In the file manager" section: the switch, the chooser of
// the top-level folders the file manager shows, and how the file manager's
// side stands. The fetched folders are the panel's own, kept while the
// window keeps the panel.
class FinderPanelModel {
 public:
  using Answer = std::function<void(std::vector<TrovFolder> folders, std::exception_ptr error)>;
  // Lists the trov's top-level folders and answers on the main queue.
  using Fetch = std::function<void(Answer answer)>;

  enum class List { loading, none, folders };
  struct FolderRow {
    std::string name;
    bool shown = true;
    std::optional<std::string> chip{};  // "Archive" or "Fridge"
    bool archive = false;               // the chip's neutral tone
    bool operator==(const FolderRow&) const = default;
  };
  struct Shape {
    bool switchOn = false;
    bool switchEnabled = false;
    bool picker = false;          // only while the switch is on
    bool showEverything = false;  // some folders were left out
    List list = List::none;
    std::vector<FolderRow> rows{};
    FinderMount::State::Kind state = FinderMount::State::Kind::off;
    std::optional<std::string> disconnected{};  // "Disconnected: …", on only
    std::optional<std::string> held{};          // "3 files downloaded, 12 MB", on only
    std::string failure{};
    bool operator==(const Shape&) const = default;
  };

  static constexpr const char* switchTitle = "Show in the file manager";
  static constexpr const char* foldersTitle = "Folders to show";
  static constexpr const char* noFolders = "No folders yet";
  static constexpr const char* stillHere =
      "Everything stays on this computer. It reconnects by itself as soon as the trov answers.";
  static constexpr const char* needsPermission =
      "Trov is switched off in the file manager; switch it on here.";

  // What the panel reads and changes. A folder's tick is read and set among
  // the folders listed, which decide what "every folder" means.
  struct Ports {
    SettingsPorts settings;
    ConnectionPorts connected;
    FinderMount& finder;
    std::function<void(bool on)> setSwitch;
    std::function<bool(const std::string& folder, const std::vector<std::string>& among)> shown;
    std::function<void(const std::string& folder, const std::vector<std::string>& among,
                       bool shown)>
        setShown;
    std::function<AliveCheck()> lifeline;
  };

  FinderPanelModel(Ports ports, Fetch fetch) : ports_(std::move(ports)), fetch_(std::move(fetch)) {}

  Shape shape() const;
  // Each time the panel shows: the file manager's state is read again, then
  // the folders are fetched again unless a fetch is out.
  // `changed` runs whenever what the panel shows may have changed.
  void appeared(std::function<void()> changed);

  void setSwitch(bool on);
  void setShown(const std::string& folder, bool shown);
  void showEverything();

 private:
  std::vector<std::string> names() const;

  Ports ports_;
  Fetch fetch_;
  std::vector<TrovFolder> tops_;
  bool loading_ = false;
};

}  // namespace trov
