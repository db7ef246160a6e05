#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Volumes.hpp"
#include "TrovApp/App/Clipboard.hpp"
#include "TrovApp/App/FileChooser.hpp"
#include "TrovApp/App/OwnerPorts.hpp"
#include "TrovApp/App/WindowOpener.hpp"
#include "TrovCore/Model/PendingDrop.hpp"
#include "TrovCore/Model/RefusedToken.hpp"
#include "TrovCore/Model/VolumeRules.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

// How a drop was offered: `settling` while its files may still be arriving
// (a card being read), `wantsShare` when the person asked for a link too.
struct DropOffer {
  bool settling = false;
  bool wantsShare = false;
};

// The drop sheet's answers beside the place, title and tags.
struct DropConfirm {
  bool alwaysStartHere = false;
  bool makeShareLink = false;
};

// The drop road: files offered from the Dock, the file manager's Services
// menu, "Add Files or Folders…", the command line or a plugged disk wait
// here, one on screen at a time, until the person confirms or cancels the
// drop sheet. A confirmed drop goes to the engine's job with its place, title
// and wishes (tags, a share link), which are granted when the job next
// finishes. Also answers the sheet's folder browser and the tag list.
//
// Triggered by: an offer (Dock, Services, menu, command line, disk
// notification), the drop sheet's confirm or cancel, the engine's job
// finishing (jobFinished). Changes: the published pending drop, the tag and
// share-link answers, the engine's job and destination, the remembered
// volumes and the default destination in the settings.
class DropQueue {
 public:
  using Folders = std::function<void(std::vector<TrovFolder> folders, std::exception_ptr error)>;
  using Made = std::function<void(std::optional<std::string> path, std::exception_ptr error)>;

  struct Ports {
    MainQueue& queue;
    TaskGroup& workers;
    TransferEngine& engine;
    TransferLog& log;
    const std::shared_ptr<TrovAPI>& api;  // the model's: replaced when the server changes
    WindowOpener& windows;
    Clipboard& clipboard;
    FileChooser* fileChooser;  // none offers nothing
    // Empty: the system's.
    std::function<std::optional<std::string>(const std::filesystem::path&)> volumeUUIDOf;
    std::function<std::optional<VolumeCapacity>(const std::filesystem::path&)> volumeCapacityOf;
    Published<std::optional<PendingDrop>>& pending;
    Published<std::optional<std::vector<std::string>>>& availableTags;
    Published<std::optional<bool>>& sharesSupported;
    std::function<bool()> isConnected;
    ReadSettings settings;
    ChangeSettings changeSettings;
    // A refusal met while asking for tags goes to the sign-out check.
    std::function<void(const RefusedToken& refused, const std::string& from, Done done)>
        confirmSignOut;
    std::function<void(const std::string& text, const std::string& kind)> noteActivity;
    Notify notify;
  };

  explicit DropQueue(Ports ports);
  DropQueue(const DropQueue&) = delete;
  DropQueue& operator=(const DropQueue&) = delete;

  void offerDrop(const std::vector<std::filesystem::path>& urls, const DropSource& source,
                 const std::optional<std::string>& suggestedTitle, DropOffer how = {});
  void confirmDrop(const Uuid& id, const std::string& destination, const std::string& title,
                   const std::vector<std::string>& tags, DropConfirm how = {});
  void cancelDrop(const std::optional<Uuid>& id, bool dontOfferThisDiskAgain);
  // "Add Files or Folders…": asks with the file chooser and offers the picks.
  void chooseFiles();
  // Answers the service's folders under the path (the empty path: the top),
  // or the error, unchanged.
  void fetchFolders(const std::string& path, Folders done);
  // Answers the folder's path, or the error.
  void createFolder(const std::string& path, Made done);
  void loadTags(Done done = {});
  // A disk was plugged in: offers it with a notification.
  void offerDisk(const std::filesystem::path& url, const std::string& name);
  static std::optional<std::string> volumeUUID(const std::filesystem::path& url);

  // The engine's job finished: the last confirmed drop's tags and share
  // link, once its files have landed.
  void jobFinished();

 private:
  void present(const PendingDrop& drop);
  void count(const PendingDrop& drop);
  void rememberVolume(const PendingDrop& drop, VolumeRules::Answer answer);
  void nextDrop();
  void added(const PendingDrop& drop, const std::set<Uuid>& entriesBefore);
  void applyPendingTags();
  void makePendingShare();

  LiveSelf<DropQueue> self_{this};
  Ports ports_;
  std::vector<PendingDrop> queue_;
  std::vector<std::string> pendingTags_;
  bool pendingShare_ = false;
  // The drop those two belong to, and its entries in the job once the
  // engine has added them: the tags and the link cover only those.
  std::optional<Uuid> wishDrop_;
  std::optional<std::set<Uuid>> wishEntries_;
};

}  // namespace trov
