#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovCore/Model/Tone.hpp"
#include "TrovCore/Service/TrovFolder.hpp"

namespace trov {

// A place in the trov as the list of its folder names from the top.
using Crumbs = std::vector<std::string>;
// The names joined with "/" (empty at the top) and back.
std::string joinedPath(const Crumbs& crumbs);
Crumbs crumbsOf(const std::string& path);

// The picker for a folder of the trov: a trail of crumbs, the folders at that
// place, and a field to make a new one. The place itself belongs to the
// caller, which hands it in as a binding; the browser reads and writes it.
class FolderBrowserModel {
 public:
  using Folders = std::function<void(std::vector<TrovFolder> folders, std::exception_ptr error)>;
  using Made = std::function<void(std::optional<std::string> path, std::exception_ptr error)>;
  // What the browser needs of the application; answers come on the main
  // queue.
  struct Ports {
    std::function<void(const std::string& path, Folders done)> fetch;
    std::function<void(const std::string& path, Made done)> create;
    std::function<std::string()> clientName;
  };

  struct Binding {
    std::function<Crumbs()> get;
    std::function<void(Crumbs)> set;
  };

  struct Crumb {
    std::string title;
    Tone tone = Tone::soft;
    bool operator==(const Crumb&) const = default;
  };
  struct Row {
    std::string name;
    std::optional<std::string> chip{};  // the area's label, top level only
    bool chipNeutral = false;           // the archive's chip is neutral, others moss
    bool operator==(const Row&) const = default;
  };
  enum class Listing { loading, error, empty, rows };
  struct Browser {
    std::vector<Crumb> trail;  // the root first
    Listing listing = Listing::empty;
    std::string message;  // the error, or "No folders yet"
    std::vector<Row> rows;
    std::string newName;
    std::string makeTitle;  // "New folder", or "Making" while one is made
    bool canMake = false;
    bool operator==(const Browser&) const = default;
  };

  FolderBrowserModel(Ports ports, Binding crumbs);
  ~FolderBrowserModel();
  FolderBrowserModel(const FolderBrowserModel&) = delete;
  FolderBrowserModel& operator=(const FolderBrowserModel&) = delete;

  Published<Browser> browser;

  // Lists the folders at the current place.
  void load();
  void tapRoot();
  // Keeps the first index + 1 crumbs.
  void tapCrumb(std::size_t index);
  void tapFolder(const std::string& name);
  void setNewName(std::string name);
  // Makes a folder of the typed name inside the current one (Return and
  // the button).
  void makeFolder();
  // The caller moved the place itself: the list follows.
  void placeChanged();

  const std::vector<TrovFolder>& topFolders() const { return topFolders_; }
  bool making() const { return making_; }

 private:
  void update();
  void fail(std::exception_ptr error);

  Ports ports_;
  Binding crumbs_;
  std::vector<TrovFolder> folders_;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::string newName_;
  bool making_ = false;
  std::vector<TrovFolder> topFolders_;
  // Answers that come after the browser went are dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace trov
