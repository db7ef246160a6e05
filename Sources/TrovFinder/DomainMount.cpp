// Answers for one domain's tree of items from an in-memory node table, fetches contents through
// the domain's extension when they are asked for, and sends locally written files back. A node is
// found by inode number or by trov identifier; folders are listed on first need and again after
// the change feed marks them. Writes go to a staged file that a detached thread uploads, while a
// background loop reads the feed and retries leftovers. One non-recursive mutex guards the shared
// tables, so it is released around extension calls, uploads and kernel notices, and what was
// looked up before is looked up again afterwards. FUSE_USE_VERSION has to be defined before
// fuse_lowlevel.h is included.
#define FUSE_USE_VERSION 312
#include "DomainMount.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/Files.hpp"
#include "Platform/Uuid.hpp"
#include "ProviderCalls.hpp"
#include "TrovProvider/EntryNames.hpp"

namespace fs = std::filesystem;

namespace trov {
namespace {

using Id = FileProviderItemIdentifier;
using Code = ProviderError::Code;
// The root keeps the number FUSE reserves for it; other nodes are numbered from nextIno_, which
// starts at 2, so 0 is free to mean no node.
constexpr std::uint64_t kRoot = FUSE_ROOT_ID;

// Names a file of the domain's folders after an identifier, whatever it holds.
std::string fileNameOf(const std::string& identifier) {
  // Bytes other than ASCII-style letters, digits, '-' and '_' become a percent sign and two hex
  // digits: "a/b" gives "a%2Fb". The percent sign is escaped too ("%25"), so two identifiers
  // cannot share a file, and a slash or ".." in an identifier cannot lead out of the folder.
  std::string out;
  for (const unsigned char c : identifier) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Three characters and the closing null; c is unsigned, so it never needs more than two hex
      // digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A rename fails between file systems, and then the file is copied instead. The copy throws when
// it fails, so the source is removed only once its contents have arrived.
void moveFile(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from, error);
}

// Splits a date into whole seconds and the rest: 1.5 s after the epoch gives tv_sec 1 and tv_nsec
// 500000000. No date gives zero, which shows as the epoch.
timespec timespecOf(std::optional<Date> date) {
  timespec t{};
  if (!date) return t;
  const auto since = date->time_since_epoch();
  t.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  t.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return t;
}

}  // namespace

// ---- life ----------------------------------------------------------------------

DomainMount::DomainMount(RegisteredDomain domain, MakeExtension make, Options options)
    : domain_(std::move(domain)), make_(std::move(make)), options_(std::move(options)) {
  // The root exists from the start, since adopt() needs a parent node to hang items on. Its one
  // lookup stands for the kernel's own hold on the root, which comes without a lookup request.
  auto root = std::make_unique<Node>();
  root->id = Id::rootContainer().rawValue();
  root->folder = true;
  root->lookups = 1;
  byId_[root->id] = kRoot;
  nodes_[kRoot] = std::move(root);
  createFolder(domain_.materialisedFolder, 0700);
  createFolder(domain_.unsentFolder, 0700);
  // What was held before this start has no known version: read it again.
  std::error_code error;
  // Only the held copies are cleared. The unsent folder is left as it is, because its files may be
  // the sole copy of what was written; resendNoted() picks them up.
  for (const auto& entry : fs::directory_iterator(domain_.materialisedFolder, error))
    fs::remove(entry.path(), error);
}

// The order matters: unmounting comes first so that no new requests arrive, then the wait, because
// the detached upload threads use this object, and only then is the extension they call
// invalidated.
DomainMount::~DomainMount() {
  unmount();
  waitForUploads();
  std::lock_guard lock(mutex_);
  if (extension_) extension_->invalidate();
}

void DomainMount::logLine(const std::string& line) const {
  if (options_.log) options_.log(domain_.displayName + ": " + line);
}

// Makes the extension on first use and again after refreshExtensionIfChanged() has dropped it.
// make_ runs with the mutex held, so it must not call back into this mount. Callers get a shared
// pointer and keep their extension alive even if it is replaced during their call.
std::shared_ptr<FileProviderReplicatedExtension> DomainMount::extension() {
  std::lock_guard lock(mutex_);
  if (!extension_) {
    extension_ = make_(domain_);
    std::error_code error;
    // The times against which the next refresh compares. A file that cannot be read is recorded
    // with the minimum time, the same value the refresh uses, so a file that stays missing does
    // not count as a change.
    for (const auto& file : options_.watched)
      watchedTimes_[file] = fs::last_write_time(file, error);
  }
  return extension_;
}

void DomainMount::refreshExtensionIfChanged() {
  std::shared_ptr<FileProviderReplicatedExtension> old;
  {
    std::lock_guard lock(mutex_);
    // With no extension there is nothing to replace; the next call of extension() reads the
    // current connection anyway.
    if (!extension_) return;
    bool changed = false;
    // The loop goes through all the files even after a change is found, so that their times are
    // all brought up to date. Stopping at the first would start the extension again on the next
    // pass for a second file changed at the same moment.
    for (const auto& file : options_.watched) {
      std::error_code error;
      const auto now = fs::last_write_time(file, error);
      const auto was = watchedTimes_.find(file);
      const auto seen = error ? fs::file_time_type::min() : now;
      if (was == watchedTimes_.end() || was->second != seen) changed = true;
      watchedTimes_[file] = seen;
    }
    if (!changed) return;
    // Taken out under the lock but invalidated after it, so other threads can already make the new
    // extension meanwhile.
    old = std::move(extension_);
  }
  logLine("the connection changed; starting the extension again");
  old->invalidate();
}

// Takes over just the fields that may change while mounted. The identifier and the folders stay as
// constructed, since other methods read them without the lock.
void DomainMount::update(const RegisteredDomain& domain) {
  std::lock_guard lock(mutex_);
  domain_.isDisconnected = domain.isDisconnected;
  domain_.disconnectedReason = domain.disconnectedReason;
  domain_.displayName = domain.displayName;
  domain_.userEnabled = domain.userEnabled;
}

// The flag is set under the mutex so that changesLoop() cannot miss it between testing its
// condition and going to sleep.
void DomainMount::signal() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  changed_.notify_all();
}

// Only leaves a request; the sending is done on the thread of changesLoop(), so the caller does
// not wait for the network.
void DomainMount::errorResolved() {
  std::lock_guard lock(mutex_);
  resendWanted_ = true;
  changed_.notify_all();
}

void DomainMount::waitForUploads() {
  std::unique_lock lock(mutex_);
  // uploads_ is raised in send() before its thread starts and lowered when that upload ends, well
  // or not. Uploads that start during the wait prolong it.
  changed_.wait(lock, [&] { return uploads_ == 0; });
}

// ---- the table of items ------------------------------------------------------------

DomainMount::Ino DomainMount::adopt(const FileProviderItemPtr& item, Ino parent,
                                    const std::string& entry) {
  // Puts an item under `parent` with the name `entry`. The caller holds the mutex and `parent`
  // must be in the table. An identifier already known keeps its inode number, so a rename or move
  // does not invalidate what the kernel remembers.
  const std::string id = item->itemIdentifier().rawValue();
  Ino ino;
  if (const auto known = byId_.find(id); known != byId_.end()) {
    ino = known->second;
  } else {
    ino = nextIno_++;
    nodes_[ino] = std::make_unique<Node>();
    nodes_[ino]->id = id;
    byId_[id] = ino;
  }
  Node& node = *nodes_[ino];
  // The old entry goes only if it still points at this node. When one item is renamed from "a" to
  // "b" and another has since taken "a", the newcomer's entry has to stay.
  if (node.parent != 0 && (node.parent != parent || node.entry != entry)) {
    if (const auto old = nodes_.find(node.parent); old != nodes_.end()) {
      auto& siblings = old->second->children;
      if (auto it = siblings.find(node.entry); it != siblings.end() && it->second == ino)
        siblings.erase(it);
    }
  }
  node.parent = parent;
  node.entry = entry;
  node.item = item;
  node.folder = item->isFolder();
  nodes_[parent]->children[entry] = ino;
  return ino;
}

// Takes a node out of its folder; the caller holds the mutex. The root is never detached.
void DomainMount::detach(Ino ino) {
  const auto it = nodes_.find(ino);
  if (it == nodes_.end() || ino == kRoot) return;
  Node& node = *it->second;
  if (const auto parent = nodes_.find(node.parent); parent != nodes_.end()) {
    auto& siblings = parent->second->children;
    if (auto child = siblings.find(node.entry); child != siblings.end() && child->second == ino)
      siblings.erase(child);
  }
  node.parent = 0;
  // The node itself stays while the kernel still counts lookups on it or it has contents to send.
  // It also stays in byId_ then, so an item that comes back finds its old number.
  if (node.lookups == 0 && !node.staged) {
    if (!node.id.empty()) byId_.erase(node.id);
    nodes_.erase(it);
  }
}

// Makes sure a folder's children are in the table; returns 0 or an errno value. A listed folder is
// answered from memory until readChanges() clears its mark. The extension is asked without the
// lock, so the folder is looked up again afterwards.
int DomainMount::ensureListed(Ino folder) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(folder);
    if (it == nodes_.end()) return ENOENT;
    if (!it->second->folder) return ENOTDIR;
    if (it->second->listed) return 0;
    id = it->second->id;
  }
  const auto ext = extension();
  auto listing = ProviderCalls::list(*ext, Id(id));
  if (listing.error) {
    const bool root = folder == kRoot;
    // Only a failed log-in or an unreachable server is reported, and only for the root; a failure
    // deeper down just goes back to the caller as an errno.
    if (root && options_.rootFailed &&
        (listing.error->is(Code::notAuthenticated) || listing.error->is(Code::serverUnreachable)))
      options_.rootFailed(domain_.identifier, listing.error->code());
    return providerErrno(*listing.error);
  }
  std::lock_guard lock(mutex_);
  const auto it = nodes_.find(folder);
  if (it == nodes_.end()) return ENOENT;
  std::vector<NamedChild> named;
  std::map<std::string, FileProviderItemPtr> byIdentifier;
  for (const auto& item : listing.items) {
    named.push_back({item->itemIdentifier().rawValue(), item->filename()});
    byIdentifier[item->itemIdentifier().rawValue()] = item;
  }
  // New files not yet in the trov keep their entries; the trov's items take the rest.
  std::map<std::string, Ino> keep;
  for (const auto& [entry, ino] : it->second->children) {
    const Node& child = *nodes_[ino];
    if (child.id.empty() || (child.staged && !byIdentifier.count(child.id))) keep[entry] = ino;
  }
  // Collected first and detached after the loop, because detach() erases from the very map being
  // walked.
  std::vector<Ino> gone;
  for (const auto& [entry, ino] : it->second->children)
    if (!keep.count(entry) && !byIdentifier.count(nodes_[ino]->id)) gone.push_back(ino);
  for (const Ino ino : gone) detach(ino);
  for (const auto& [entry, childId] : entries(std::move(named))) {
    if (keep.count(entry)) continue;
    adopt(byIdentifier[childId], folder, entry);
  }
  nodes_[folder]->listed = true;
  return 0;
}

std::optional<DomainMount::Ino> DomainMount::childNamed(Ino parent, const std::string& entry) {
  std::lock_guard lock(mutex_);
  const auto it = nodes_.find(parent);
  if (it == nodes_.end()) return std::nullopt;
  const auto child = it->second->children.find(entry);
  if (child == it->second->children.end()) return std::nullopt;
  return child->second;
}

// The caller holds the mutex. Files and folders belong to the user running the host, whatever the
// trov says.
void DomainMount::fillAttributes(const Node& node, Ino ino, struct stat& st) const {
  st = {};
  st.st_ino = ino;
  st.st_uid = ::geteuid();
  st.st_gid = ::getegid();
  const auto allowed =
      node.item ? node.item->capabilities() : FileProviderItemCapabilities::allowsWriting;
  // A disconnected domain shows everything read-only. Otherwise the root and new files without an
  // identifier are writable, and other items are as their capabilities say.
  const bool writable =
      !domain_.isDisconnected && (ino == kRoot || node.id.empty() ||
                                  contains(allowed, FileProviderItemCapabilities::allowsWriting));
  if (node.folder) {
    st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (writable ? 0644 : 0444);
    st.st_nlink = 1;
    std::error_code error;
    // Staged contents come before the item's size, so a program sees the length of what it has
    // just written, not that of the last version sent.
    if (node.staged)
      st.st_size = static_cast<off_t>(fs::file_size(*node.staged, error));
    else if (node.item)
      st.st_size = node.item->documentSize().value_or(0);
  }
  // Every read may wait on the network: programs that size their reads by
  // this (cat, cp) ask for large ones, as on other network file systems.
  st.st_blksize = 1 << 20;
  // Counted in units of 512 bytes, rounded up: 513 bytes give 1024 / 512 = 2 blocks, and an empty
  // file gives 0.
  st.st_blocks = (st.st_size + 511) / 512;
  if (node.item) {
    st.st_mtim = timespecOf(node.item->contentModificationDate());
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
  }
}

// ---- contents ----------------------------------------------------------------------

int DomainMount::materialise(Ino ino, fs::path& path) {
  // Finds a local file with the item's contents and returns it in `path`, with 0 or an errno
  // value. Staged contents come first, then a held copy of the right version, then a fetch from
  // the extension.
  std::string id;
  std::optional<FileProviderItemVersion> version;
  {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) return ENOENT;
    const Node& node = *it->second;
    if (node.staged) {
      path = *node.staged;
      return 0;
    }
    id = node.id;
    if (node.item) version = node.item->itemVersion();
    const auto held = held_.find(id);
    // An item without a version asks for the empty string, which matches a copy that was itself
    // held without a version.
    const std::string wanted = version ? version->contentVersion : "";
    if (held != held_.end() && held->second.first == wanted && fs::exists(held->second.second)) {
      path = held->second.second;
      return 0;
    }
    // Tested only after the local copies, so what is staged or already held can still be read
    // while disconnected.
    if (domain_.isDisconnected) return EIO;
  }
  const auto ext = extension();
  auto fetched = ProviderCalls::fetch(*ext, Id(id), version);
  if (fetched.error) return providerErrno(*fetched.error);
  if (!fetched.contents) return EIO;
  const fs::path file = domain_.materialisedFolder / fileNameOf(id);
  std::lock_guard lock(mutex_);
  // Another reader may have the old copy open: it keeps reading it.
  std::error_code error;
  fs::remove(file, error);
  moveFile(*fetched.contents, file);
  std::string gotVersion;
  // The version delivered counts, not the one asked for: the item may have changed since it was
  // listed. The requested version stands in only when the answer carries none.
  if (fetched.item && fetched.item->itemVersion())
    gotVersion = fetched.item->itemVersion()->contentVersion;
  else if (version)
    gotVersion = version->contentVersion;
  held_[id] = {gotVersion, file};
  // A node staged during the fetch keeps its item, because that item carries the version the local
  // changes are based on and sendNow() sends it along.
  if (fetched.item) {
    if (const auto it = nodes_.find(ino); it != nodes_.end() && !it->second->staged)
      it->second->item = fetched.item;
  }
  path = file;
  return 0;
}

// Records beside the staged file where it belongs, so resendNoted() can send it without the node
// table, for example after a restart. The caller holds the mutex and has set node.staged. An empty
// identifier means the item is still to be created.
void DomainMount::writeNote(const Node& node, const std::string& parentId) {
  DomainRegistry::UnsentNote note{trovName(node.entry), parentId, node.id, "", ""};
  if (node.item && node.item->itemVersion()) {
    note.contentVersion = node.item->itemVersion()->contentVersion;
    note.metadataVersion = node.item->itemVersion()->metadataVersion;
  }
  DomainRegistry::writeNote(*node.staged, note);
}

// Gives a writer its staged file, making one if there is none. Success counts one more writer, and
// send() does nothing until that count is back to 0.
int DomainMount::stageForWriting(Ino ino, bool truncate, fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) return ENOENT;
    Node& node = *it->second;
    if (node.folder) return EISDIR;
    if (domain_.isDisconnected) return EIO;
    if (node.staged) {
      ++node.writers;
      // Raised even when the file was already staged: an upload under way compares this number to
      // learn that the contents may have changed beneath it.
      ++node.generation;
      path = *node.staged;
      return 0;
    }
  }
  fs::path source;
  bool copy = false;
  if (!truncate) {
    std::lock_guard lock(mutex_);
    const Node& node = *nodes_[ino];
    // Old contents are needed only when the file is not truncated and is not empty; in the other
    // cases an empty staged file will do and no fetch is made.
    copy = node.item && node.item->documentSize().value_or(0) > 0;
  }
  if (copy) {
    if (const int error = materialise(ino, source)) return error;
  }
  // A random name keeps two writers that stage at the same time apart. The lock is free during the
  // fetch and the copy, so the loser is sorted out below.
  const fs::path staged = domain_.unsentFolder / Uuid::random().uuidString();
  if (copy) {
    fs::copy_file(source, staged);
  } else {
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
  }
  std::lock_guard lock(mutex_);
  const auto it = nodes_.find(ino);
  if (it == nodes_.end()) return ENOENT;
  Node& node = *it->second;
  if (node.staged) {  // another writer staged first
    std::error_code error;
    fs::remove(staged, error);
  } else {
    node.staged = staged;
    const auto parent = nodes_.find(node.parent);
    writeNote(node, parent != nodes_.end() ? parent->second->id : "");
  }
  ++node.writers;
  ++node.generation;
  path = *node.staged;
  return 0;
}

// Starts an upload of the staged contents if nothing stands in the way. It takes the mutex itself,
// so callers must not hold it.
void DomainMount::send(Ino ino) {
  std::string parentId, name, id;
  fs::path staged;
  FileProviderItemPtr item;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(ino);
    // At most one upload runs per node, and none while a writer has the file open. A call that
    // comes too early can simply return: the end of the upload looks at the generation and sends
    // again if need be.
    if (it == nodes_.end() || !it->second->staged || it->second->writers > 0 || it->second->sending)
      return;
    Node& node = *it->second;
    const auto parent = nodes_.find(node.parent);
    // Without a parent known to the trov there is no place to send to; the contents stay staged.
    if (parent == nodes_.end() || parent->second->id.empty()) return;
    parentId = parent->second->id;
    name = trovName(node.entry);
    id = node.id;
    staged = *node.staged;
    item = node.item;
    generation = node.generation;
    node.sending = true;
    ++uploads_;
  }
  // The thread works on copies taken under the lock, as the node may change or vanish meanwhile.
  // It is detached, and the count in uploads_ is what makes the destructor wait for it.
  std::thread([this, ino, parentId, name, id, staged, item, generation] {
    // The thread's top frame: nothing it throws may end the host.
    try {
      sendNow(ino, parentId, name, id, staged, item, generation);
    } catch (const std::exception& error) {
      logLine("could not send " + name + ": " + error.what());
      std::lock_guard lock(mutex_);
      // Clearing the mark lets a later send() try again, and lowering the count keeps
      // waitForUploads() from waiting forever.
      if (const auto it = nodes_.find(ino); it != nodes_.end()) it->second->sending = false;
      --uploads_;
      changed_.notify_all();
    }
  }).detach();
}

void DomainMount::sendNow(Ino ino, const std::string& parentId, const std::string& name,
                          const std::string& id, const fs::path& staged,
                          const FileProviderItemPtr& item, std::uint64_t generation) {
  {
    const auto ext = extension();
    ProviderCalls::Changed result;
    // Without an identifier the trov has no such item yet, so it is created; otherwise only the
    // contents of the existing one are replaced, with the item as it was when the upload began.
    if (id.empty()) {
      BasicFileProviderItem made;
      made.name = name;
      made.parent = Id(parentId);
      made.type = ContentType::data();
      std::error_code error;
      made.size = static_cast<std::int64_t>(fs::file_size(staged, error));
      result = ProviderCalls::create(*ext, made, staged, FileProviderCreateItemOptions::none);
    } else {
      auto changed = BasicFileProviderItem::copyOf(*item);
      std::error_code error;
      changed.size = static_cast<std::int64_t>(fs::file_size(staged, error));
      result = ProviderCalls::modify(*ext, changed, FileProviderItemFields::contents, staged);
    }
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      const auto it = nodes_.find(ino);
      if (result.item) {
        const std::string newId = result.item->itemIdentifier().rawValue();
        if (it != nodes_.end()) {
          Node& node = *it->second;
          node.sending = false;
          // A new file keeps its inode number and is now also found by its identifier, so the next
          // listing adopts this node rather than adding a second one.
          if (node.id.empty()) {
            node.id = newId;
            byId_[newId] = ino;
          }
          node.item = result.item;
          // Staged contents may go only if they are what was sent. If the upload began at
          // generation 3 and a writer has since raised it to 4, the file stays, and its note is
          // rewritten with the version just received.
          if (node.generation == generation && node.writers == 0) {
            node.staged.reset();
            std::error_code error;
            fs::remove(staged, error);
            fs::remove(fs::path(staged) += ".json", error);
          } else {
            // Written again meanwhile: the newer contents go next.
            writeNote(node, parentId);
            // With a writer still open, the next upload is left to the time when that writer is
            // done.
            again = node.writers == 0;
          }
        }
      } else {
        if (it != nodes_.end()) it->second->sending = false;
        logLine("could not send " + name + ": " +
                (result.error ? result.error->what() : std::string("no answer")) +
                "; its contents wait in " + staged.string());
      }
      --uploads_;
      changed_.notify_all();
    }
    // Called after the block has released the mutex, which send() takes again.
    if (again) send(ino);
  }
}

// Goes through the files in the unsent folder that have a note. Those that belong to a node go
// through send(); the others are sent here, one after another, from what the note says.
// `mayAlreadyExist` tells the extension that an earlier attempt may have arrived.
void DomainMount::resendNoted(bool mayAlreadyExist) {
  for (const auto& [staged, note] : DomainRegistry::unsent(domain_.unsentFolder)) {
    {
      // Files open here, or on their way already, are sent when they close.
      std::unique_lock lock(mutex_);
      std::optional<Ino> shown;
      for (const auto& [ino, node] : nodes_)
        if (node->staged == staged) shown = ino;
      if (shown) {
        // send() locks the mutex itself, so it is released first.
        lock.unlock();
        send(*shown);
        continue;
      }
    }
    const auto ext = extension();
    ProviderCalls::Changed result;
    BasicFileProviderItem item;
    item.name = note.name;
    item.parent = Id(note.parent);
    item.type = ContentType::data();
    std::error_code error;
    item.size = static_cast<std::int64_t>(fs::file_size(staged, error));
    if (note.id.empty()) {
      result =
          ProviderCalls::create(*ext, item, staged,
                                mayAlreadyExist ? FileProviderCreateItemOptions::mayAlreadyExist
                                                : FileProviderCreateItemOptions::none);
    } else {
      item.identifier = Id(note.id);
      // The version from the note, not the current one, tells the extension which contents the
      // local change was based on.
      item.version = FileProviderItemVersion{note.contentVersion, note.metadataVersion};
      result =
          ProviderCalls::modify(*ext, item, FileProviderItemFields::contents, staged,
                                mayAlreadyExist ? FileProviderModifyItemOptions::mayAlreadyExist
                                                : FileProviderModifyItemOptions::none);
    }
    // The file and its note go only after the extension has returned an item; after an error both
    // stay for the next try.
    if (result.item) {
      fs::remove(staged, error);
      fs::remove(fs::path(staged) += ".json", error);
      logLine("sent " + item.name + " again");
    } else if (result.error) {
      logLine("could not send " + item.name + " again: " + result.error->what());
    }
  }
  // Has the loop read the feed again soon, so that what was just sent shows up in the folders.
  signal();
}

// ---- the change feed -------------------------------------------------------------------

void DomainMount::notifyKernel(const std::vector<std::pair<Ino, std::string>>& entries,
                               const std::vector<Ino>& inodes) {
  // Call this without the mutex: the kernel may wait for a FUSE request in progress, and that
  // request may be waiting for the mutex. Offset 0 and length 0 drop an inode's attributes and all
  // its cached data.
  if (!session_) return;
  for (const auto& [parent, name] : entries)
    fuse_lowlevel_notify_inval_entry(session_, parent, name.c_str(), name.size());
  for (const Ino ino : inodes) fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
}

// Brings the table up to date with the working set. Changed folders are only marked as unlisted
// here; ensureListed() reads them again when someone looks.
void DomainMount::readChanges() {
  refreshExtensionIfChanged();
  const auto ext = extension();
  std::optional<FileProviderSyncAnchor> from;
  {
    std::lock_guard lock(mutex_);
    from = anchor_;
  }
  // The first pass, and the one after an expired anchor, just notes the feed's present place;
  // changes are read from there on the next pass.
  if (!from) {
    std::lock_guard lock(mutex_);
    anchor_ = ProviderCalls::currentAnchor(*ext, Id::workingSet());
    return;
  }
  std::vector<std::pair<Ino, std::string>> entriesGone;
  std::vector<Ino> inodes;
  // Each batch is fetched without the mutex and applied with it. An error other than an expired
  // anchor leaves anchor_ as it is, so the next pass resumes after the last batch applied.
  for (bool more = true; more;) {
    auto changes = ProviderCalls::changes(*ext, Id::workingSet(), *from);
    std::lock_guard lock(mutex_);
    if (changes.error) {
      if (changes.error->is(Code::syncAnchorExpired)) {
        // Too far behind the feed: every folder is listed again.
        logLine("the change feed expired; listing again");
        for (auto& [ino, node] : nodes_) {
          if (node->folder && node->listed) {
            node->listed = false;
            inodes.push_back(ino);
          }
          if (!node->folder) inodes.push_back(ino);
        }
        anchor_.reset();
      }
      break;
    }
    // A folder never listed will be read in full anyway. Clearing the mark also keeps the same
    // folder from being noted twice.
    auto relist = [&](Ino folder) {
      const auto it = nodes_.find(folder);
      if (it == nodes_.end() || !it->second->listed) return;
      it->second->listed = false;
      inodes.push_back(folder);
    };
    for (const auto& item : changes.updated) {
      const auto known = byId_.find(item->itemIdentifier().rawValue());
      if (known != byId_.end()) {
        Node& node = *nodes_[known->second];
        // Without a version on both sides nothing can be compared, and the contents count as
        // unchanged.
        const bool contentChanged =
            node.item && node.item->itemVersion() && item->itemVersion() &&
            node.item->itemVersion()->contentVersion != item->itemVersion()->contentVersion;
        const bool moved = !node.item || node.item->filename() != item->filename() ||
                           node.item->parentItemIdentifier() != item->parentItemIdentifier();
        // While local contents wait, the node keeps the item they were based on.
        if (!node.staged) node.item = item;
        if (contentChanged) inodes.push_back(known->second);
        if (moved) {
          if (node.parent) {
            entriesGone.emplace_back(node.parent, node.entry);
            relist(node.parent);
          }
        }
        // Something else may differ, such as the date or the capabilities, so the kernel's
        // attributes are dropped here too.
        if (!moved && !contentChanged) inodes.push_back(known->second);
      }
      // Lists the folder the item is in now, unless the node already sits there. For a move from A
      // to B, A was marked above through node.parent and B is marked here.
      if (const auto parent = byId_.find(item->parentItemIdentifier().rawValue());
          parent != byId_.end() && (known == byId_.end() || !nodes_[known->second]->parent))
        relist(parent->second);
      else if (parent != byId_.end() && known != byId_.end() &&
               nodes_[known->second]->parent != parent->second)
        relist(parent->second);
    }
    for (const auto& id : changes.deleted) {
      const auto known = byId_.find(id.rawValue());
      if (known == byId_.end()) continue;
      const Ino ino = known->second;
      const Node& node = *nodes_[ino];
      if (node.staged) continue;  // local contents not yet sent win
      if (node.parent) {
        entriesGone.emplace_back(node.parent, node.entry);
        relist(node.parent);
      }
      detach(ino);
    }
    // Stored after each batch, so batches already applied are not read again if a later one fails.
    from = changes.anchor;
    anchor_ = changes.anchor;
    more = changes.moreComing;
  }
  notifyKernel(entriesGone, inodes);
}

void DomainMount::changesLoop(std::stop_token stop) {
  // The thread's top frame: a pass that throws is logged and the loop goes on.
  const auto pass = [&](const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& error) {
      logLine(std::string("reading the trov's changes failed: ") + error.what());
    }
  };
  // The feed's place is taken before leftovers are sent, so the items they create count as changes
  // after it and are seen by the next pass.
  pass([&] {
    readChanges();  // the feed's place as the mount starts
    resendNoted(true);
  });
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The stop token does not wake this wait by itself: a stop is noticed when changed_ is
    // notified or when changesEvery has passed.
    changed_.wait_for(lock, options_.changesEvery,
                      [&] { return stop.stop_requested() || signalled_ || resendWanted_; });
    if (stop.stop_requested()) return;
    // Both flags are cleared before the work starts, so a request that comes in during the pass is
    // not lost but brings another one.
    const bool resend = std::exchange(resendWanted_, false);
    signalled_ = false;
    lock.unlock();
    pass([&] {
      if (resend) resendNoted(false);
      readChanges();
    });
    lock.lock();
  }
}

// ---- what the mount is asked from outside -----------------------------------------

std::vector<DomainMount::Materialised> DomainMount::materialised() {
  std::lock_guard lock(mutex_);
  std::vector<Materialised> all;
  for (const auto& [id, held] : held_) {
    std::error_code error;
    if (!fs::exists(held.second, error)) continue;
    // The identifier stands in as the name until the node's item supplies the real one.
    Materialised m{id, id, static_cast<std::int64_t>(fs::file_size(held.second, error))};
    if (const auto ino = byId_.find(id); ino != byId_.end() && nodes_[ino->second]->item)
      m.filename = nodes_[ino->second]->item->filename();
    all.push_back(std::move(m));
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return all;
}

bool DomainMount::evict(const std::string& identifier) {
  Ino ino = 0;
  {
    std::lock_guard lock(mutex_);
    const auto held = held_.find(identifier);
    // Contents that a reader has open are kept; openHeld_ counts those readers by identifier.
    if (held == held_.end() || openHeld_[identifier] > 0) return false;
    std::error_code error;
    fs::remove(held->second.second, error);
    held_.erase(held);
    if (const auto known = byId_.find(identifier); known != byId_.end()) ino = known->second;
  }
  // The kernel may still have pages of the file cached. It is told only after the mutex is
  // released, and only if a node is known, as 0 means none.
  if (ino) notifyKernel({}, {ino});
  return true;
}

std::optional<std::string> DomainMount::identifierAt(const fs::path& path) {
  // Walks down from the root one name at a time: "docs/a.txt" lists the root, finds "docs", lists
  // that and finds "a.txt". Folders not yet listed are fetched on the way, so this may wait on the
  // network. The visible folder itself gives "." and so the root's identifier.
  const auto relative = fs::weakly_canonical(path).lexically_relative(domain_.visibleFolder);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  Ino at = kRoot;
  for (const auto& part : relative) {
    if (part == ".") continue;
    if (ensureListed(at) != 0) return std::nullopt;
    const auto child = childNamed(at, part.string());
    if (!child) return std::nullopt;
    at = *child;
  }
  std::lock_guard lock(mutex_);
  const auto it = nodes_.find(at);
  // A new file that has not been sent has no identifier yet, so none is returned.
  if (it == nodes_.end() || it->second->id.empty()) return std::nullopt;
  return it->second->id;
}

std::optional<ProviderError> DomainMount::perform(const std::string& action,
                                                  const std::vector<std::string>& identifiers) {
  const auto ext = extension();
  // Actions are an optional side of the extension. The pointer borrows from `ext`, which keeps the
  // object alive until the call has ended.
  auto* actions = dynamic_cast<FileProviderCustomAction*>(ext.get());
  if (!actions) return ProviderError::fileProvider(Code::noSuchItem);
  std::vector<Id> ids;
  for (const auto& id : identifiers) ids.emplace_back(id);
  return ProviderCalls::perform(*actions, action, ids);
}

}  // namespace trov
