#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clipboard.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderExtension.hpp"
#include "Platform/FileProvider/ProviderTasks.hpp"
#include "Platform/Files.hpp"
#include "Platform/Logger.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/AsyncSemaphore.hpp"

namespace trov {

struct TrovFinderParts;

// The provider of one trov domain: lists folders and changes, fetches
// contents, and carries out what people create, change, move and delete,
// within the access level the service grants them, recording each write in
// the shared container's sync.json and recent activity. It reads the
// connection the application left in connection.json once, at start.
class TrovFinderExtension final : public FileProviderReplicatedExtension,
                                  public FileProviderCustomAction {
 public:
  // Builds the service client: the address, the token (asked for each
  // request), the office-network nodes and the caller's name.
  using MakeAPI = std::function<std::shared_ptr<TrovAPI>(
      const std::string& baseURL, std::function<std::optional<std::string>()> token,
      std::shared_ptr<LANRouter> lan, const std::string& via)>;

  // What the extension works through.
  struct Ports {
    const Clock* clock = &SystemClock::shared();
    Sleeper* sleeper = &SystemClock::shared();   // pauses between retries
    std::optional<std::filesystem::path> group;  // the application-group container
    Folders folders;                             // its cache folder holds the downloads
    std::shared_ptr<LogSink> log;                // subsystem "example.trov.mac", "finder"
    std::shared_ptr<Clipboard> clipboard;        // where a copied link goes
    MakeAPI makeAPI;
    std::shared_ptr<AsyncSemaphore> uploadSlots;  // creates under way at once

    // The system clock, the program's container (TROVAppGroup) and
    // folders, standard error, the running Trov's clipboard, the HTTPS
    // client and the process's four upload slots.
    static Ports standard();
  };

  // The sentence of a create whose folder the trov does not hold just now
  // (it is being removed or moved): the trov was reached and said so.
  static constexpr std::string_view folderNotThere =
      "The folder this goes in is not in the trov just now; trying again shortly.";

  explicit TrovFinderExtension(FileProviderDomain domain, Ports ports = Ports::standard());
  // Stops the callbacks still under way and waits for them to answer.
  ~TrovFinderExtension() override;
  TrovFinderExtension(const TrovFinderExtension&) = delete;
  TrovFinderExtension& operator=(const TrovFinderExtension&) = delete;

  // The path in the trov of the folder this domain shows, as the connection
  // it read names it; empty for the trov's top. The trov measures paths
  // from its top, so a path here is that much longer there.
  std::string topPath() const;

  void invalidate() override;
  std::shared_ptr<Progress> item(const FileProviderItemIdentifier& identifier,
                                 const FileProviderRequest& request,
                                 ItemCompletion completionHandler) override;
  std::shared_ptr<Progress> fetchContents(
      const FileProviderItemIdentifier& identifier,
      const std::optional<FileProviderItemVersion>& requestedVersion,
      const FileProviderRequest& request, FetchCompletion completionHandler) override;
  std::shared_ptr<FileProviderEnumerator> enumerator(
      const FileProviderItemIdentifier& containerItemIdentifier,
      const FileProviderRequest& request) override;
  std::shared_ptr<Progress> createItem(const FileProviderItem& itemTemplate,
                                       FileProviderItemFields fields,
                                       std::optional<std::filesystem::path> contents,
                                       FileProviderCreateItemOptions options,
                                       const FileProviderRequest& request,
                                       ChangeCompletion completionHandler) override;
  std::shared_ptr<Progress> modifyItem(const FileProviderItem& item,
                                       const FileProviderItemVersion& baseVersion,
                                       FileProviderItemFields changedFields,
                                       std::optional<std::filesystem::path> contents,
                                       FileProviderModifyItemOptions options,
                                       const FileProviderRequest& request,
                                       ChangeCompletion completionHandler) override;
  std::shared_ptr<Progress> deleteItem(const FileProviderItemIdentifier& identifier,
                                       const FileProviderItemVersion& baseVersion,
                                       FileProviderDeleteItemOptions options,
                                       const FileProviderRequest& request,
                                       ErrorCompletion completionHandler) override;
  std::shared_ptr<Progress> performAction(
      const std::string& actionIdentifier,
      const std::vector<FileProviderItemIdentifier>& itemIdentifiers,
      ErrorCompletion completionHandler) override;

 private:
  std::shared_ptr<const TrovFinderParts> parts_;
  ProviderTasks tasks_;  // last: stopped and joined before the parts go
};

}  // namespace trov
