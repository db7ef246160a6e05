// The callbacks through which the file manager reads the trov.
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Service/TrovDownload.hpp"
#include "TrovProvider/LocalNames.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"
#include "TrovProvider/TrovFinderParts.hpp"

namespace trov {

namespace {

ProviderError noSuchItem() {
  return ProviderError::fileProvider(ProviderError::Code::noSuchItem);
}
ProviderError notAuthenticated() {
  return ProviderError::fileProvider(ProviderError::Code::notAuthenticated);
}

// The line of recent activity for opening `item`.
ActivityEntry opened(const TrovFinderParts& parts, const TrovItem& item) {
  // For "Jobs/50%/plan.pdf" the folder is "Jobs/50%", the group "open:Jobs/50%" and the text for
  // many files "Opened %d files in 50%%". Openings in one folder thus share a group.
  const std::string folder = finder::folderOf(item.path);
  // A file at the top has no folder to name, so the client's name stands in.
  const std::string folderName =
      folder.empty() ? parts.clientName() : finder::lastComponent(folder);
  ActivityEntry entry = finder::activity(parts.now(), "Opened " + item.name, "open");
  entry.place = ActivityEntry::placeOf(folder);
  entry.group = "open:" + folder;
  entry.many = "Opened %d files in " + finder::doublePercent(folderName);
  entry.folder = folder;
  return entry;
}

}  // namespace

std::shared_ptr<Progress> TrovFinderExtension::item(const FileProviderItemIdentifier& identifier,
                                                    const FileProviderRequest&,
                                                    ItemCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  parts_->log.info("looking up {}", publicArg(finder::called(identifier)));
  const auto id = parts_->identity.trovID(identifier);
  // An identifier that maps to no service id is answered at once, on the caller's thread; other
  // answers come from the task.
  if (!id) {
    completionHandler(nullptr, noSuchItem());
    return progress;
  }
  tasks_.start([parts = parts_, id = *id, completionHandler, progress](std::stop_token stop) {
    FileProviderItemPtr answer;
    // needAPI is called inside failureOf so that a missing client reaches the completion handler
    // as an error instead of escaping from the task.
    const auto error =
        finder::failureOf([&] { answer = parts->item(parts->needAPI()->item(id, stop)); });
    completionHandler(error ? nullptr : answer, error);
    progress->setCompletedUnitCount(1);
  });
  return progress;
}

std::shared_ptr<Progress> TrovFinderExtension::fetchContents(
    const FileProviderItemIdentifier& identifier, const std::optional<FileProviderItemVersion>&,
    const FileProviderRequest&, FetchCompletion completionHandler) {
  const auto id = parts_->identity.trovID(identifier);
  // Both refusals are answered before a task starts. Without a client the answer is
  // notAuthenticated even if the identifier is unknown too, since without a connection the
  // identity has no real root to judge by.
  if (!id || !parts_->api) {
    auto progress = std::make_shared<Progress>(1);
    completionHandler(std::nullopt, nullptr, parts_->api ? noSuchItem() : notAuthenticated());
    return progress;
  }
  // All 100 units go to the download added as a child below, so the progress shown follows the
  // transfer.
  auto progress = std::make_shared<Progress>(100);
  tasks_.start([parts = parts_, id = *id, completionHandler, progress](std::stop_token stop) {
    std::optional<std::filesystem::path> destination;
    FileProviderItemPtr answer;
    const auto error = finder::failureOf([&] {
      const TrovItem trov = parts->api->item(id, stop);
      // A folder has no contents to fetch; failureOf turns this throw into the handler's error.
      if (trov.isDir) throw noSuchItem();
      // Assigned before the download begins, so the clean-up after a failure knows which file to
      // remove. The random identifier is there to tell apart fetches of files with the same name.
      destination =
          downloadDestination(parts->temporaryDirectory(), trov.name, Uuid::random().uuidString());
      const auto download = parts->api->download(id, *destination);
      progress->addChild(download->progress(), 100);
      // The opening is noted after this returns, so a download that throws leaves no line in
      // recent activity.
      download->value(stop);
      SharedActivity::note(opened(*parts, trov), parts->ports.group, parts->now());
      answer = parts->item(trov);
    });
    if (error) {
      // A download cut short leaves nothing of itself in the folder.
      std::error_code ignored;
      // The form with an error code does not throw when removal fails, so the handler below is
      // still called. There is no destination if the item lookup itself failed.
      if (destination) std::filesystem::remove(*destination, ignored);
      completionHandler(std::nullopt, nullptr, error);
    } else {
      completionHandler(destination, answer, std::nullopt);
    }
  });
  return progress;
}

std::shared_ptr<FileProviderEnumerator> TrovFinderExtension::enumerator(
    const FileProviderItemIdentifier& containerItemIdentifier, const FileProviderRequest&) {
  const TrovFinderParts& parts = *parts_;
  parts.log.info("listing {}", publicArg(finder::called(containerItemIdentifier)));
  // This callback has no completion handler, so refusals are thrown to the caller.
  if (!parts.api) throw notAuthenticated();
  const auto id = parts.identity.trovID(containerItemIdentifier);
  if (!id) throw noSuchItem();

  // Read afresh instead of taken from the parts, and used only for the server name below, which is
  // empty if the connection has gone.
  const auto connection = SharedStore::read(parts.ports.group);
  TrovEnumerator::Surroundings around;
  around.clock = parts.ports.clock;
  around.sleeper = parts.ports.sleeper;
  around.group = parts.ports.group;
  // The enumerator may outlive the extension; it keeps what it notes through.
  around.note = [keep = parts_](std::string_view text) { keep->note(text); };
  // Level, shown folders and job numbers are passed as functions, not values, so an enumerator
  // made before whoami answers still sees the new level. The page cache is the one in the parts,
  // shared between enumerators.
  return std::make_shared<TrovEnumerator>(
      parts.api, parts.identity, *id, [box = parts.levelBox] { return box->get(); }, 500,
      containerItemIdentifier.rawValue() == FileProviderItemIdentifier::workingSet().rawValue(),
      [keep = parts_] { return keep->shownFolders(); },
      [box = parts.jobNumbersBox] { return box->get() == 1; }, parts.pages,
      connection ? connection->server : std::string(), std::move(around));
}

}  // namespace trov
