// Changing items (contents, name, place), binning them, and the custom
// actions this extension answers without a window.
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovProvider/TrovActions.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"
#include "TrovProvider/TrovFinderParts.hpp"

namespace trov {

namespace {

using Fields = FileProviderItemFields;

ProviderError noSuchItem() {
  return ProviderError::fileProvider(ProviderError::Code::noSuchItem);
}

// What one modify task needs, copied from the host's item. The filename and parent are filled in
// whatever changed, while newName, newParent and contents are set only when that field is marked
// as changed. sendAgain() relies on the first two to rebuild a file of which only the contents
// changed.
struct ModifyRequest {
  FileProviderItemIdentifier identifier;
  std::string filename;
  FileProviderItemIdentifier parent;
  std::optional<std::string> newName;
  std::optional<FileProviderItemIdentifier> newParent;
  std::optional<std::filesystem::path> contents;
  Fields changed = Fields::none;
};

// The outcome handed to the host: the item as it now stands, and the changed fields that were not
// applied here.
struct Modified {
  FileProviderItemPtr item;
  Fields stillPending = Fields::none;
};

// One writer call covers a rename, a move or both at once. The two cases differ only in the kind
// of operation tracked and in how the activity entry is worded.
TrovItem relocate(const TrovFinderParts& parts, const TrovWriter& writer, const ModifyRequest& r,
                  const TrovItem& current, const std::optional<TrovItem>& destination,
                  std::stop_token stop) {
  // A new parent equal to the present one is no move. An item in folder 7 sent to folder 7 under a
  // new name is a rename; sent to folder 9 it is a move, even if its name changes too. An item
  // whose parent is unknown counts as moved.
  const bool isMove = destination && (!current.parent || destination->id != *current.parent);
  const std::string label = current.isDir ? "folder" : "file";
  const SyncOp op = SyncOp::make(isMove ? SyncOp::Kind::move : SyncOp::Kind::rename, current.path,
                                 0, parts.now());
  return parts.tracked(op, nullptr, [&] {
    // The entry is built after the writer returns, so a failed relocation throws before there is
    // anything to record.
    TrovItem relocated = writer.relocate(current, destination, r.newName, stop);
    ActivityEntry entry;
    if (isMove) {
      // Taken from the path the writer answered, so the entry names the folder where the item
      // really ended up.
      const std::string into = finder::folderOf(relocated.path);
      entry = finder::activity(parts.now(), "Moved " + current.name, "move");
      entry.place = "into " + ActivityEntry::placeOf(into);
      entry.group = "move:" + destination->path;
      // Keeps %d as a placeholder for a count: the label "file" gives "Moved %d files". The group
      // is the same for every move into one destination.
      entry.many = "Moved %d " + label + "s";
      entry.folder = into;
    } else {
      const std::string folder = finder::folderOf(current.path);
      entry =
          finder::activity(parts.now(), "Renamed a " + label + " to " + relocated.name, "rename");
      entry.place = ActivityEntry::placeOf(folder);
      entry.folder = folder;
    }
    return std::pair{std::move(relocated), std::optional(std::move(entry))};
  });
}

// The target is the item as it stands after any rename or move in the same request, so the
// operation and the entry carry its new name and folder.
TrovItem replaceContents(const TrovFinderParts& parts, const TrovWriter& writer,
                         const std::filesystem::path& contents, const TrovItem& target,
                         const std::shared_ptr<Progress>& progress, std::stop_token stop) {
  const SyncOp op = SyncOp::make(SyncOp::Kind::upload, target.path,
                                 TrovFinderParts::fileSize(contents), parts.now());
  return parts.tracked(op, progress, [&] {
    TrovItem fresh = writer.replaceContents(target, contents, progress, stop);
    const std::string folder = finder::folderOf(target.path);
    ActivityEntry entry = finder::activity(parts.now(), "Saved " + target.name, "put");
    entry.place = ActivityEntry::placeOf(folder);
    entry.folder = folder;
    return std::pair{std::move(fresh), std::optional(std::move(entry))};
  });
}

// The service has not got the item any more: changed contents go in again
// as a new file under its parent; any other change is dropped.
Modified sendAgain(const TrovFinderParts& parts, const TrovWriter& writer, TrovAPI& api,
                   const ModifyRequest& r, const std::shared_ptr<Progress>& progress,
                   std::stop_token stop) {
  // Without contents there is nothing to build a new file from, so a rename or move of a vanished
  // item ends as noSuchItem.
  if (!r.contents) {
    parts.log.info("dropping a change to something the trov has not got any more");
    parts.note(
        "dropping a change to something the trov has not got any more: it was binned or moved "
        "before the change arrived");
    throw noSuchItem();
  }
  // This is the parent the host's item states, present even when the parent was not among the
  // changes.
  const auto parentID = parts.identity.trovID(r.parent);
  if (!parentID) throw noSuchItem();
  const TrovItem parent = parts.folderForCreate(*parentID, api, stop);
  const std::string name = r.newName.value_or(r.filename);
  const std::string path = finder::pathUnder(parent, name);
  // A parent without a name is called by the client's name in the activity text.
  const std::string folderName = parent.name.empty() ? parts.clientName() : parent.name;
  parts.say("putting {} in the trov: it is not there any more and this computer has a changed copy",
            path);
  const SyncOp op =
      SyncOp::make(SyncOp::Kind::upload, path, TrovFinderParts::fileSize(r.contents), parts.now());
  const TrovItem put = parts.tracked(op, progress, [&] {
    TrovItem file = writer.upload(*r.contents, name, parent, false, progress, stop);
    ActivityEntry entry = finder::activity(parts.now(), "Put " + name + " in " + folderName, "put");
    entry.place = ActivityEntry::placeOf(parent.path);
    entry.folder = parent.path;
    return std::pair{std::move(file), std::optional(std::move(entry))};
  });
  return {parts.item(put), Fields::none};
}

// Applies one request in a fixed order: look up the item, look up the destination, rename or move,
// then replace the contents. The answer is built from the last result the service gave.
Modified modify(const TrovFinderParts& parts, const ModifyRequest& r,
                const std::shared_ptr<Progress>& progress, std::stop_token stop) {
  const TrovWriter& writer = parts.needWriter();
  const auto api = parts.needAPI();
  const auto id = parts.identity.trovID(r.identifier);
  if (!id) throw noSuchItem();

  TrovItem current;
  try {
    // The lookup supplies the path and parent that the later steps work from. Only an answer that
    // the item is gone leads to sendAgain(); any other error ends the request, so an outage does
    // not put a second copy in the trov.
    current = api->item(*id, stop);
  } catch (const TrovAPIError& error) {
    if (!error.isGone()) throw;
    return sendAgain(parts, writer, *api, r, progress, stop);
  }

  std::optional<TrovItem> destination;
  // The destination is resolved before anything is written, so an unknown parent fails the request
  // with the item untouched.
  if (r.newParent) {
    const auto parentID = parts.identity.trovID(*r.newParent);
    if (!parentID) throw noSuchItem();
    destination = api->item(*parentID, stop);
  }
  // These three fields are handled below. If the filename and some field outside the three
  // changed, just that other field is reported as still pending.
  const Fields pending =
      without(r.changed, Fields::contents | Fields::filename | Fields::parentItemIdentifier);

  std::optional<TrovItem> relocated;
  // Must come before the contents, because the upload then addresses the item at its new place
  // through relocated.value_or(current).
  if (r.newName || r.newParent) relocated = relocate(parts, writer, r, current, destination, stop);
  if (r.contents) {
    const TrovItem fresh =
        replaceContents(parts, writer, *r.contents, relocated.value_or(current), progress, stop);
    return {parts.item(fresh), pending};
  }
  return {parts.item(relocated.value_or(current)), pending};
}

}  // namespace

std::shared_ptr<Progress> TrovFinderExtension::modifyItem(
    const FileProviderItem& item, const FileProviderItemVersion&,
    FileProviderItemFields changedFields, std::optional<std::filesystem::path> contents,
    FileProviderModifyItemOptions, const FileProviderRequest&, ChangeCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(100);
  ModifyRequest request;
  // The item is only borrowed for this call, so what the task needs is copied out before it
  // starts.
  request.identifier = item.itemIdentifier();
  request.filename = item.filename();
  request.parent = item.parentItemIdentifier();
  if (contains(changedFields, Fields::filename)) request.newName = item.filename();
  if (contains(changedFields, Fields::parentItemIdentifier))
    request.newParent = item.parentItemIdentifier();
  // A file passed without the contents field being marked as changed is ignored.
  if (contains(changedFields, Fields::contents)) request.contents = std::move(contents);
  request.changed = changedFields;
  tasks_.start([parts = parts_, request = std::move(request), completionHandler,
                progress](std::stop_token stop) {
    Modified done;
    // An exception from modify() comes back as an error value here, and the completion then gets
    // no item.
    const auto error = finder::failureOf([&] { done = modify(*parts, request, progress, stop); });
    if (error)
      completionHandler(nullptr, Fields::none, false, error);
    else
      completionHandler(done.item, done.stillPending, false, std::nullopt);
  });
  return progress;
}

std::shared_ptr<Progress> TrovFinderExtension::deleteItem(
    const FileProviderItemIdentifier& item, const FileProviderItemVersion& baseVersion,
    FileProviderDeleteItemOptions, const FileProviderRequest&, ErrorCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  // The place (folder and name) the caller saw the item at, when it says.
  const std::pair asked{item, baseVersion.metadataVersion};
  tasks_.start([parts = parts_, asked, completionHandler, progress](std::stop_token stop) {
    const auto& [identifier, seenAt] = asked;
    const auto error = finder::failureOf([&] {
      const TrovWriter& writer = parts->needWriter();
      const auto api = parts->needAPI();
      // An identifier that does not translate to a trov id is refused before the service is asked
      // for the item.
      const auto id = parts->identity.trovID(identifier);
      // The root and the working set are never binned.
      if (!id || *id == parts->identity.rootID) throw noSuchItem();
      TrovItem current;
      try {
        current = api->item(*id, stop);
      } catch (const TrovAPIError& failure) {
        // Already gone is what the caller wanted: the plain return below leaves no error, so the
        // delete is reported as done.
        if (!failure.isGone()) throw;
        parts->say("nothing to bin: the trov has not got it any more");
        return;
      }
      // The bin names the item's path: an item no longer where the caller
      // saw it is not what the caller removed.
      if (const auto now = parts->item(current)->itemVersion();
          !seenAt.empty() && now && now->metadataVersion != seenAt) {
        // Reached only when both versions are known and differ. If the caller gave none, or the
        // current item has none, the check is skipped and the item is binned.
        parts->log.info("not binning {}: it is not where this computer saw it",
                        privateArg(current.path));
        parts->note("not binning " + current.path + ": it is not where this computer saw it");
        throw noSuchItem();
      }
      const SyncOp op = SyncOp::make(SyncOp::Kind::bin, current.path, 0, parts->now());
      parts->tracked(op, nullptr, [&] {
        writer.bin(current, stop);
        const std::string folder = finder::folderOf(current.path);
        ActivityEntry entry =
            finder::activity(parts->now(), "Moved " + current.name + " to the bin", "bin");
        entry.place = ActivityEntry::placeOf(folder);
        // Items binned from the same folder share a group, and three of them would fit the text as
        // "Moved 3 things to the bin".
        entry.group = "bin:" + folder;
        entry.many = "Moved %d things to the bin";
        entry.folder = folder;
        // Binning leaves no item to pass on, so true merely fills the result half of the pair.
        return std::pair{true, std::optional(std::move(entry))};
      });
      // The path stands in extensions.log, but only as a hash in the log.
      parts->log.info("binned {}", privateArg(current.path));
      parts->note("binned " + current.path);
    });
    completionHandler(error);
    // Set after a failure as well: the unit stands for a finished request, not for a successful
    // one.
    progress->setCompletedUnitCount(1);
  });
  return progress;
}

std::shared_ptr<Progress> TrovFinderExtension::performAction(
    const std::string& actionIdentifier,
    const std::vector<FileProviderItemIdentifier>& itemIdentifiers,
    ErrorCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  parts_->say("action {} on {}", actionIdentifier, itemIdentifiers.size());
  // Identifiers without a trov id are dropped here without an error, so the action runs on the
  // ones that remain.
  std::vector<std::int64_t> ids;
  for (const auto& identifier : itemIdentifiers)
    if (const auto id = parts_->identity.trovID(identifier)) ids.push_back(*id);

  tasks_.start(
      [parts = parts_, actionIdentifier, ids, completionHandler, progress](std::stop_token stop) {
        const auto error = finder::failureOf([&] {
          const TrovActions actions(parts->needAPI());
          // The items are fetched and described before the link is made, so a failed lookup ends
          // the action with no link created.
          const std::string described = TrovActions::describe(actions.items(ids, stop));
          const TrovShare share = actions.perform(actionIdentifier, ids, stop);
          const std::string expiry = share.expires.value_or("no expiry given");
          parts->say("share link made, {}", expiry);
          // By now the link exists on the service. A missing clipboard port and a refused copy are
          // treated alike: the caller gets an error with instructions, and the throw skips the
          // activity entry below.
          if (!parts->ports.clipboard || !parts->ports.clipboard->setText(share.url)) {
            parts->log.error("the link was not copied: Trov is not running to take it");
            parts->note("the link was not copied: Trov is not running to take it");
            throw ProviderError::fileProvider(
                ProviderError::Code::serverUnreachable,
                "The link was made, but Trov is not running to put it on the clipboard. Open Trov "
                "and try again.");
          }
          ActivityEntry entry = finder::activity(
              parts->now(),
              "Copied a link to " + described + ", " +
                  (share.expires ? "runs out " + *share.expires : std::string("no expiry given")),
              "link");
          // Appended directly, since this action does not go through tracked(), which takes the
          // entry from its callback elsewhere.
          SharedActivity::append(entry, parts->ports.group);
        });
        completionHandler(error);
        progress->setCompletedUnitCount(1);
      });
  return progress;
}

}  // namespace trov
