/*
 * Sets up the extension and holds the lookups its callbacks share. The connection is read once,
 * and from it come the service client, the writer and the item identity, gathered in one
 * TrovFinderParts that the callbacks reach through a pointer to const. Without a client the
 * extension still starts, and needAPI and needWriter throw notAuthenticated. The access level
 * starts as the connection's value and is replaced by a fresh cached answer or by whoami in the
 * background, so code that depends on it reads the box at the moment of use.
 */
#include "TrovProvider/TrovFinderExtension.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "Platform/Cancelled.hpp"
#include "Platform/FileProvider/DomainTemporaryFolder.hpp"
#include "Platform/Text.hpp"
#include "TrovCore/Model/ExtensionLog.hpp"
#include "TrovCore/Model/SharedLevel.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovProvider/TrovFinderParts.hpp"
#include "TrovProvider/TrovProviderItem.hpp"

namespace trov {

namespace {

constexpr Seconds nodesSeenWithin{600.0};

// A level as the box holds it; a number past int's range stays at its end.
int boxed(std::int64_t level) {
  // Clamping comes before the cast because a bare cast wraps: 4294967296 would become 0 and read
  // as no access, while here it becomes 2147483647 and still passes the check against
  // TrovLevel::change.
  return static_cast<int>(std::clamp<std::int64_t>(level, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// The static is built on the first call, which the language makes safe between threads. Every
// caller gets the same semaphore, so several domains in one process share the four slots instead
// of having four each.
std::shared_ptr<AsyncSemaphore> processUploadSlots() {
  static const auto slots = std::make_shared<AsyncSemaphore>(4);
  return slots;
}

}  // namespace

TrovFinderExtension::Ports TrovFinderExtension::Ports::standard() {
  Ports p;
  p.group = SharedStore::folder();
  p.folders = Folders::fromEnvironment();
  p.log = std::make_shared<StandardErrorLog>();
  const auto group = SharedStore::groupID();
  p.clipboard = std::make_shared<SocketClipboard>(group ? SocketClipboard::applicationSocket(*group)
                                                        : std::nullopt);
  p.makeAPI = [](const std::string& baseURL, std::function<std::optional<std::string>()> token,
                 std::shared_ptr<LANRouter> lan, const std::string& via) {
    return std::make_shared<HTTPTrovAPI>(baseURL, std::move(token), std::move(lan), via);
  };
  p.uploadSlots = processUploadSlots();
  return p;
}

// ---- start-up ----------------------------------------------------------------

TrovFinderParts::TrovFinderParts(FileProviderDomain domain, Ports ports)
    : domain(std::move(domain)),
      log("example.trov.mac", "finder", ports.log),
      ports(std::move(ports)),
      extensionsLog(ExtensionLog::writerFor(this->ports.group)),
      tracker{this->ports.clock, this->ports.group, {}} {
  // The constructor's parameter was moved from in the initializer list, so the body must go
  // through this->ports. Ports put together by hand may lack upload slots, and those get the
  // process's own.
  if (!this->ports.uploadSlots) this->ports.uploadSlots = processUploadSlots();
  connection = SharedStore::read(this->ports.group);
  const auto url = connection ? connection->serverURL() : std::nullopt;
  // A missing connection, a connection without a server address or an empty makeAPI each leave api
  // empty. That is no failure here: the callbacks report it when they are used.
  if (url && this->ports.makeAPI) {
    auto lan =
        std::make_shared<LANRouter>(LANRouter::load(this->ports.group, now(), nodesSeenWithin));
    // The token as read now; the application writes a new connection.json
    // for a new token, and the system starts the extension again.
    api = this->ports.makeAPI(
        *url, [token = connection->token]() -> std::optional<std::string> { return token; },
        std::move(lan), "Finder");
  }
  // Tests the client itself, since makeAPI may hand back null. An api implies a connection, so
  // reading rootID below needs no check of its own; without one, identity keeps its initial root
  // of 0.
  if (api) {
    writer.emplace(api);
    writer->uploader.clock = this->ports.clock;
    writer->uploader.sleeper = this->ports.sleeper;
    identity = ItemIdentity(connection->rootID);
  }
  // The tracker is built in the initializer list, before the connection has been read, so its name
  // can be filled in only now.
  tracker.clientName = clientName();
}

TrovFinderExtension::TrovFinderExtension(FileProviderDomain domain, Ports ports) {
  auto parts = std::make_shared<TrovFinderParts>(std::move(domain), std::move(ports));
  const std::string read = parts->connection ? "read" : "missing";
  parts->say("starting the trov in the file manager ({}), connection {}", parts->domain.identifier,
             read);
  // Gives items a level before any answer from the service. If the check below fails, this value
  // simply stays, and the job numbers box stays at 0.
  parts->levelBox->set(parts->connection ? boxed(parts->connection->level) : 0);
  // From here on the parts are reached as const. The boxes can still be set, because the parts
  // hold pointers to them and the constness does not reach through.
  parts_ = parts;

  // The level check.
  if (!parts->api) return;
  // A cached answer that is still fresh spares the request to the service at this start.
  if (const auto cached = SharedLevelStore::read(parts->ports.group);
      cached && cached->isFresh(parts->now())) {
    parts->levelBox->set(boxed(cached->level));
    parts->jobNumbersBox->set(cached->jobNumbers ? 1 : 0);
    return;
  }
  // The task keeps its own reference to the parts and does not touch the extension object.
  tasks_.start([parts = parts_](std::stop_token stop) {
    try {
      const WhoAmI who = parts->api->whoami(stop);
      parts->levelBox->set(boxed(who.level));
      parts->jobNumbersBox->set(who.jobNumbers ? 1 : 0);
      // Stored with the time of the answer, which lets a later start judge whether it is still
      // fresh.
      SharedLevelStore::write({who.level, who.jobNumbers, parts->now()}, parts->ports.group);
      parts->say("trov says level {} ({}), job numbers {}", who.level, who.levelLabel,
                 who.jobNumbers);
    } catch (const Cancelled&) {
      // The extension is going away; nothing is left to tell.
    } catch (...) {
      const std::string why = providerError(std::current_exception())
                                  .localizedDescription()
                                  .value_or("Trov could not do that.");
      parts->log.error("could not ask the trov who this is: {}", publicArg(why));
      parts->note("could not ask the trov who this is: " + why);
    }
  });
}

TrovFinderExtension::~TrovFinderExtension() = default;

std::string TrovFinderExtension::topPath() const {
  return parts_->connection ? parts_->connection->rootPath : std::string();
}

// Stops nothing by itself: callbacks under way run on until the destructor stops and joins them.
void TrovFinderExtension::invalidate() {}

// ---- shared guards and lookups ------------------------------------------------

void TrovFinderParts::note(std::string_view sentence) const {
  if (extensionsLog) ExtensionLog::note(*extensionsLog, "finder", sentence);
}

std::shared_ptr<TrovAPI> TrovFinderParts::needAPI() const {
  if (!api) throw ProviderError::fileProvider(ProviderError::Code::notAuthenticated);
  return api;
}

// The level is read at each call, so a whoami answer counts from the next write on. Level 3 is
// refused with the sentence about Change access, level 4 passes.
const TrovWriter& TrovFinderParts::needWriter() const {
  if (!writer) throw ProviderError::fileProvider(ProviderError::Code::notAuthenticated);
  if (levelBox->get() < TrovLevel::change)
    throw ProviderError::fileProvider(ProviderError::Code::notAuthenticated,
                                      std::string(changeAccess));
  return *writer;
}

// The level and job numbers are copied into the item, so an item already handed out keeps the old
// ones when a box changes.
FileProviderItemPtr TrovFinderParts::item(const TrovItem& trov) const {
  return std::make_shared<TrovProviderItem>(trov, identity, levelBox->get(),
                                            jobNumbersBox->get() == 1);
}

std::string TrovFinderParts::clientName() const {
  return connection ? connection->clientName : std::string();
}

std::int64_t TrovFinderParts::fileSize(const std::optional<std::filesystem::path>& file) {
  if (!file) return 0;
  struct stat info {};
  if (::stat(file->c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

// Looks the parent up by id, and if the service says it is gone, creates it again at the path
// binnedEcho remembers. The folder is then fetched by path, so the returned item's id need not be
// parentID; go on with the returned item.
TrovItem TrovFinderParts::folderForCreate(std::int64_t parentID, TrovAPI& api,
                                          std::stop_token stop) const {
  try {
    return patiently([&] { return api.item(parentID, stop); }, stop);
  } catch (const TrovAPIError& error) {
    // Only a server answer of 404 or 410 means the folder is gone. A 500 or a transport error says
    // nothing about that and must not lead to a new folder, so it is passed on.
    if (error.kind() != TrovAPIError::Kind::server ||
        (error.status() != 404 && error.status() != 410))
      throw;
  }
  // An id that binnedEcho does not know and one with an empty path are treated alike: there is
  // nowhere to put the folder back.
  const std::string path = binnedEcho->path(parentID).value_or("");
  if (path.empty()) throw TrovAPIError::transport(std::string(TrovFinderExtension::folderNotThere));
  say("putting the folder {} back: something new on this computer goes in it", path);
  try {
    api.createFolder(path, stop);
  } catch (const TrovAPIError&) {
    // Already there again, or refused: the lookup by path below tells.
  }
  return api.item(path, stop);
}

std::filesystem::path TrovFinderParts::temporaryDirectory() const {
  // The trov:: is needed: the bare name would find this member function instead of the free one.
  return trov::temporaryDirectory(domain, ports.folders);
}

TrovEnumerator::Shown TrovFinderParts::shownFolders() const {
  const auto now = SharedStore::read(ports.group);
  return now ? now->shownFolders() : std::nullopt;
}

// ---- texts ------------------------------------------------------------------

namespace finder {

std::string folderOf(std::string_view path) {
  const auto parts = pathComponents(path);
  std::string out;
  // Written as i + 1 < size() because size() - 1 would wrap to a huge number for an empty path.
  // "a/b/c" gives "a/b", and "c" gives an empty text.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string lastComponent(std::string_view path) {
  const auto parts = pathComponents(path);
  return parts.empty() ? std::string() : std::string(parts.back());
}

// "50% done" becomes "50%% done", which a formatter turns back into a single sign.
std::string doublePercent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The case for an empty path avoids a leading slash: "plan" at the top stays "plan", and under
// "Jobs" it becomes "Jobs/plan".
std::string pathUnder(const TrovItem& folder, const std::string& name) {
  return folder.path.empty() ? name : folder.path + "/" + name;
}

std::string called(const FileProviderItemIdentifier& identifier) {
  if (identifier == FileProviderItemIdentifier::rootContainer()) return "the top of the trov";
  if (identifier == FileProviderItemIdentifier::workingSet()) return "what the file manager holds";
  if (identifier == FileProviderItemIdentifier::trashContainer()) return "the bin";
  return "item " + identifier.rawValue();
}

ActivityEntry activity(Date at, std::string text, std::string kind) {
  ActivityEntry entry;
  entry.at = at;
  entry.text = std::move(text);
  entry.kind = std::move(kind);
  return entry;
}

}  // namespace finder

}  // namespace trov
