// Creating items: new folders and files from the file manager, and the
// items it re-creates after a re-import of the domain.
#include <variant>

#include "Platform/TimingMarks.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"
#include "TrovProvider/TrovFinderParts.hpp"

namespace trov {

namespace {

// Everything the create task needs, copied out of the host's template before the call returns.
// Contents may be absent; makeFile() refuses that, while makeFolder() does not look at them.
struct CreateRequest {
  std::string name;
  FileProviderItemIdentifier parent;
  FileProviderItemIdentifier oldIdentifier;  // read only by the re-import check
  bool isFolder = false;
  std::optional<std::filesystem::path> contents;
  bool mayAlreadyExist = false;
};

ProviderError noSuchItem() {
  return ProviderError::fileProvider(ProviderError::Code::noSuchItem);
}

// Gives a permit back when the create has answered, whichever way it ends.
class PermitBack {
 public:
  // Construct it only after wait() has returned, as the destructor signals unconditionally.
  // Copying is deleted because a copy would give the same permit back twice.
  explicit PermitBack(AsyncSemaphore& slots) : slots_(slots) {}
  ~PermitBack() { slots_.signal(); }
  PermitBack(const PermitBack&) = delete;
  PermitBack& operator=(const PermitBack&) = delete;

 private:
  AsyncSemaphore& slots_;
};

// Separates "not there" from "could not ask". Only a gone answer becomes an empty result; other
// errors go on to the caller, so an outage is not mistaken for a missing item.
std::optional<TrovItem> unlessGone(const std::function<TrovItem()>& lookup) {
  try {
    return lookup();
  } catch (const TrovAPIError& error) {
    if (error.isGone()) return std::nullopt;
    throw;
  }
}

// Works out with the service whether a re-created item is already in the
// trov; answers the item when the create ends here, none to go on.
std::optional<FileProviderItemPtr> reimport(const TrovFinderParts& parts, TrovAPI& api,
                                            const CreateRequest& r, const TrovItem& parent,
                                            std::stop_token stop) {
  // Three questions follow, each asked only if the ones before found nothing: the old id, the name
  // inside the parent, then the bin.
  const std::string path = finder::pathUnder(parent, r.name);

  std::optional<TrovItem> trovKnows;
  // The old id is tried first because it still finds an item that was renamed or moved meanwhile.
  // An id equal to the root is skipped.
  if (const auto old = parts.identity.trovID(r.oldIdentifier); old && *old != parts.identity.rootID)
    trovKnows =
        unlessGone([&] { return parts.patiently([&] { return api.item(*old, stop); }, stop); });

  std::optional<TrovItem> trovHas;
  if (!trovKnows) {
    const ChildAnswer answer =
        parts.patiently([&] { return api.child(parent.id, r.name, stop); }, stop);
    // A child found by name settles it. NoRoute falls back to a lookup by full path, and any other
    // answer leaves trovHas empty, which leads on to the bin.
    if (const auto* child = std::get_if<ChildAnswer::Child>(&answer.value))
      trovHas = child->item;
    else if (std::holds_alternative<ChildAnswer::NoRoute>(answer.value))
      trovHas =
          unlessGone([&] { return parts.patiently([&] { return api.item(path, stop); }, stop); });
  }

  std::optional<BinnedItem> binned;
  if (!trovKnows && !trovHas)
    binned = parts.patiently([&] { return api.binned(path, stop); }, stop);

  const std::int64_t localSize = TrovFinderParts::fileSize(r.contents);
  std::optional<std::string> localSHA256;
  // Hashing reads the file's contents, so it is done only when the binned item, the kind and the
  // local size make a comparison worthwhile.
  if (r.contents && Reimport::bytesWorthChecking(binned, r.isFolder, localSize)) {
    try {
      localSHA256 = FileHasher::sha256Of(*r.contents);
    } catch (const std::exception&) {
      // Without a digest the check decides on what it has.
    }
  }

  const Reimport::Answer answer =
      Reimport::answer(trovKnows, trovHas, binned, r.isFolder, localSize, localSHA256);
  switch (answer.kind) {
    case Reimport::Answer::Kind::backToDeleted: {
      // Only folders are remembered, under the binned id and the path asked for, before the item
      // is answered.
      if (r.isFolder) parts.binnedEcho->remember(answer.binnedID, path);
      parts.say("{} is in the trov's bin with the same bytes; leaving it deleted", path);
      // Seconds since the epoch with the fraction kept: 1500 milliseconds become 1.5.
      const double mtime = std::chrono::duration<double>(parts.now().time_since_epoch()).count();
      // No live item exists to return, so one is put together from the binned id and the requested
      // name and parent. A folder gets size 0.
      return parts.item(TrovItem{answer.binnedID, path, r.name, parent.id, r.isFolder,
                                 r.isFolder ? 0 : localSize, mtime, binned ? binned->sha256 : "",
                                 r.isFolder ? "folder" : "other"});
    }
    case Reimport::Answer::Kind::handBack:
      if (trovKnows || trovHas) {
        // The match by old id wins over the match by name. If "A/x.txt" was asked for and the old
        // id is now at "B/x.txt", the item at "B/x.txt" is returned and nothing is uploaded.
        const TrovItem& found = trovKnows ? *trovKnows : *trovHas;
        if (found.path != path)
          parts.say("{} is {} in the trov now; keeping the one file", path, found.path);
        return parts.item(found);
      }
      // With no item to hand back, the create goes on as if the trov had none.
      break;
    case Reimport::Answer::Kind::putItInTheTrov:
      break;
  }
  parts.say("putting {} in the trov after a reimport: this computer has it and the trov does not",
            path);
  return std::nullopt;
}

FileProviderItemPtr makeFolder(const TrovFinderParts& parts, const TrovWriter& writer,
                               const CreateRequest& r, const TrovItem& parent,
                               std::stop_token stop) {
  const SyncOp op =
      SyncOp::make(SyncOp::Kind::folder, finder::pathUnder(parent, r.name), 0, parts.now());
  const TrovItem made = parts.tracked(op, nullptr, [&] {
    // The writer rides out passing failures itself: a second patience
    // around it would multiply the tries and forget what the first made.
    TrovItem folder = writer.makeFolder(r.name, parent, stop);
    ActivityEntry entry = finder::activity(parts.now(), "Made the folder " + r.name, "folder");
    entry.place = ActivityEntry::placeOf(parent.path);
    entry.folder = parent.path;
    return std::pair{std::move(folder), std::optional(std::move(entry))};
  });
  return parts.item(made);
}

FileProviderItemPtr makeFile(const TrovFinderParts& parts, const TrovWriter& writer,
                             const CreateRequest& r, const TrovItem& parent,
                             const std::shared_ptr<Progress>& progress, std::stop_token stop) {
  // A file cannot be made without contents, and the upload below dereferences them.
  if (!r.contents) throw noSuchItem();
  const std::string folderName = parent.name.empty() ? parts.clientName() : parent.name;
  const SyncOp op = SyncOp::make(SyncOp::Kind::upload, finder::pathUnder(parent, r.name),
                                 TrovFinderParts::fileSize(r.contents), parts.now());
  const TrovItem put = parts.tracked(op, progress, [&] {
    // The service may store the file under another name, so the activity text uses file.name,
    // while the operation above was tracked under the name asked for.
    TrovItem file = writer.upload(*r.contents, r.name, parent, false, progress, stop);
    if (file.name != r.name)
      parts.say("{} was already in that folder, so this one went in as {}", r.name, file.name);
    ActivityEntry entry =
        finder::activity(parts.now(), "Put " + file.name + " in " + folderName, "put");
    entry.place = ActivityEntry::placeOf(parent.path);
    entry.group = "put:" + parent.path;
    // This text is a format with its own %d, so percent signs in the folder's name must be
    // doubled: "50% done" goes in as "50%% done".
    entry.many = "Put %d files in " + finder::doublePercent(folderName);
    entry.folder = parent.path;
    return std::pair{std::move(file), std::optional(std::move(entry))};
  });
  return parts.item(put);
}

FileProviderItemPtr create(const TrovFinderParts& parts, const CreateRequest& r,
                           const std::shared_ptr<Progress>& progress, std::stop_token stop) {
  const TrovWriter& writer = parts.needWriter();
  const auto api = parts.needAPI();
  const auto parentID = parts.identity.trovID(r.parent);
  if (!parentID) throw noSuchItem();
  // Resolved before the reimport check, which needs the parent's id and path for its lookups.
  const TrovItem parent = parts.folderForCreate(*parentID, *api, stop);
  // The extra lookups are made only when the host says the item may already exist; an ordinary
  // create goes straight to the writer.
  if (r.mayAlreadyExist)
    if (auto answered = reimport(parts, *api, r, parent, stop)) return *answered;
  return r.isFolder ? makeFolder(parts, writer, r, parent, stop)
                    : makeFile(parts, writer, r, parent, progress, stop);
}

}  // namespace

std::shared_ptr<Progress> TrovFinderExtension::createItem(
    const FileProviderItem& itemTemplate, FileProviderItemFields,
    std::optional<std::filesystem::path> contents, FileProviderCreateItemOptions options,
    const FileProviderRequest&, ChangeCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(100);
  // The values must follow the order of CreateRequest's fields. Only the exact folder type makes a
  // folder; every other content type is treated as a file.
  CreateRequest request{itemTemplate.filename(),
                        itemTemplate.parentItemIdentifier(),
                        itemTemplate.itemIdentifier(),
                        itemTemplate.contentType() == ContentType::folder(),
                        std::move(contents),
                        hasOption(options, FileProviderCreateItemOptions::mayAlreadyExist)};
  tasks_.start([parts = parts_, request = std::move(request), completionHandler,
                progress](std::stop_token stop) {
    // The whole create holds a slot, its access check included.
    AsyncSemaphore& slots = *parts->ports.uploadSlots;
    slots.wait();
    timingMark("extension: create slot taken");
    // Declared after wait(), so the permit it returns is one that was taken. It is destroyed when
    // the task ends, after the completion handler has run.
    const PermitBack back(slots);
    FileProviderItemPtr made;
    const auto error = finder::failureOf([&] { made = create(*parts, request, progress, stop); });
    completionHandler(error ? nullptr : made, FileProviderItemFields::none, false, error);
  });
  return progress;
}

}  // namespace trov
