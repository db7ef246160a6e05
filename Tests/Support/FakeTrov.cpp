/*
 * Keeps a flat map of items by id, each with its full path and its parent's id, and answers
 * lookups, paging, renames, moves and binning from it. Tree calls first go through call(), which
 * records them and throws scripted errors, and then lock treeMutex_, so a scripted failure leaves
 * the tree unchanged. Changes to files are passed on to the base class's path tables, which decide
 * how a later begin is answered. Locks are taken tree first, base second; call() has to run before
 * the tree lock because it takes that lock itself.
 */
#include "Support/FakeTrov.hpp"

#include <algorithm>

#include "Platform/Text.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

namespace trov::test {
namespace {

// "A/b/c" gives "A/b", and "A" gives the empty path, which is where the root folder sits.
std::string parentPath(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TrovAPIError notHere() {
  return TrovAPIError::server(404, "Not in the trov.");
}

}  // namespace

FakeTrov::FakeTrov(std::int64_t rootID) : rootID_(rootID) {
  // The root has no parent and ends the climb in ensureFolderLocked: the parent of "A" is the
  // empty path, which is found here.
  items_[rootID_] = TrovItem{rootID_, "", "", std::nullopt, true, 0, std::nullopt, "", "folder"};
}

void FakeTrov::call(const std::string& line, std::stop_token stop) {
  // Runs with no tree lock held, since the hook inside may block or call back into this object.
  // Errors queued for Op::other are thrown here, ahead of those from failCall.
  enter(Op::other, line, stop);
  std::exception_ptr failure;
  {
    std::lock_guard lock(treeMutex_);
    for (auto& [prefix, queue] : callFailures_) {
      // The added space makes the match end at a word: "bin" matches "bin A/a" but not "binned
      // A/a". If several keys match, the first in map order with an error left supplies it, and
      // the others keep theirs for later calls.
      if (queue.empty() || !(line == prefix || line.rfind(prefix + " ", 0) == 0)) continue;
      failure = queue.front();
      queue.pop_front();
      break;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

TrovItem* FakeTrov::findLocked(const std::string& path) {
  for (auto& [id, item] : items_)
    if (item.path == path) return &item;
  return nullptr;
}

// The caller holds treeMutex_ and has checked that nothing is at the path. This and
// ensureFolderLocked call each other up the path, parents first: "A/B/c" in a new tree makes "A"
// as 100, "A/B" as 101 and the file as 102. The reference returned stays valid while other items
// are added, as map entries do not move.
TrovItem& FakeTrov::putLocked(const std::string& path, bool isDir) {
  TrovItem& parent = ensureFolderLocked(parentPath(path));
  const std::int64_t id = nextID_++;
  items_[id] = TrovItem{id,
                        path,
                        lastName(path),
                        parent.id,
                        isDir,
                        0,
                        1'700'000'000.0,
                        "",
                        isDir ? "folder" : "other"};
  return items_[id];
}

TrovItem& FakeTrov::ensureFolderLocked(const std::string& path) {
  if (TrovItem* found = findLocked(path)) return *found;
  return putLocked(path, true);
}

// Counts the item being renamed or moved too, so a rename to its present name or a move into its
// present folder is answered as taken.
bool FakeTrov::nameUsedLocked(std::int64_t parent, const std::string& name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& entry) {
    return entry.second.parent == parent && entry.second.name == name;
  });
}

// Gives an item and all below it new paths and carries the files' entries in the base tables
// along. Parent ids are not touched: descendants keep theirs because ids do not change, and move()
// sets the moved item's own before calling.
void FakeTrov::repathLocked(std::int64_t id, const std::string& newPath) {
  TrovItem& moved = items_.at(id);
  // Has to be a copy: the path is overwritten next, and the old one is still needed to find the
  // descendants.
  const std::string old = moved.path;
  moved.path = newPath;
  moved.name = lastName(newPath);
  removeFile(old);
  if (!moved.isDir) {
    putFile(newPath, moved.sha256);
    conflictAt(newPath);
  }
  for (auto& [otherID, other] : items_) {
    // With "A/b" going to "C/b", "A/b/x" becomes "C/b" plus "/x". The slash in the prefix keeps a
    // neighbour such as "A/bc" out.
    if (other.path.rfind(old + "/", 0) == 0) {
      const std::string was = other.path;
      other.path = newPath + other.path.substr(old.size());
      if (!other.isDir) {
        removeFile(was);
        putFile(other.path, other.sha256);
        conflictAt(other.path);
      }
    }
  }
}

TrovItem FakeTrov::addFolder(const std::string& path) {
  std::lock_guard lock(treeMutex_);
  return ensureFolderLocked(path);
}

// A file already at the path keeps its id and gets the new size and hash.
TrovItem FakeTrov::addFile(const std::string& path, const std::string& bytes) {
  std::lock_guard lock(treeMutex_);
  TrovItem* item = findLocked(path);
  if (!item) item = &putLocked(path, false);
  item->size = static_cast<std::int64_t>(bytes.size());
  item->sha256 = FileHasher::sha256(bytes);
  putFile(path, item->sha256);
  // Both entries matter to begin: the hash lets the same content be answered as existing, and the
  // conflict mark refuses other content unless it asks to replace.
  conflictAt(path);
  return *item;
}

std::optional<TrovItem> FakeTrov::at(const std::string& path) const {
  std::lock_guard lock(treeMutex_);
  for (const auto& [id, item] : items_)
    if (item.path == path) return item;
  return std::nullopt;
}

std::optional<TrovItem> FakeTrov::byID(std::int64_t id) const {
  std::lock_guard lock(treeMutex_);
  const auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Copies in id order, not path order.
std::vector<TrovItem> FakeTrov::all() const {
  std::lock_guard lock(treeMutex_);
  std::vector<TrovItem> out;
  for (const auto& [id, item] : items_) out.push_back(item);
  return out;
}

// Adds to errors already waiting under the same key; zero times adds nothing.
void FakeTrov::failCall(const std::string& call, const std::exception_ptr& error, int times) {
  std::lock_guard lock(treeMutex_);
  for (int i = 0; i < times; ++i) callFailures_[call].push_back(error);
}

void FakeTrov::setChildRoute(bool on) {
  std::lock_guard lock(treeMutex_);
  childRoute_ = on;
}

void FakeTrov::answerFolderAt(const std::string& asked, const std::string& answered) {
  std::lock_guard lock(treeMutex_);
  folderAnswers_[asked] = answered;
}

// Leaves the tree alone, so a path can be in the tree and in the bin at once.
void FakeTrov::putInBin(const std::string& path, BinnedItem item) {
  std::lock_guard lock(treeMutex_);
  bin_[path] = std::move(item);
}

void FakeTrov::setWhoAmI(WhoAmI who) {
  std::lock_guard lock(treeMutex_);
  who_ = std::move(who);
}

void FakeTrov::setJobs(std::vector<TrovJob> jobs) {
  std::lock_guard lock(treeMutex_);
  jobs_ = std::move(jobs);
}

void FakeTrov::queueChanges(TrovChanges page) {
  std::lock_guard lock(treeMutex_);
  changePages_.push_back(std::move(page));
}

void FakeTrov::setShareExpiry(std::optional<std::string> expires) {
  std::lock_guard lock(treeMutex_);
  shareExpiry_ = std::move(expires);
}

std::vector<ShareRequest> FakeTrov::shares() const {
  std::lock_guard lock(treeMutex_);
  return shares_;
}

BeginResult FakeTrov::begin(const std::string& path, std::int64_t size, const std::string& sha256,
                            double mtime, bool replace, std::optional<std::int64_t> ingestID,
                            const std::optional<std::string>& source, std::stop_token stop) {
  {
    std::lock_guard lock(treeMutex_);
    // A folder at the path refuses a file as a different file would.
    if (const TrovItem* there = findLocked(path); there && there->isDir) conflictAt(path);
  }
  // The tree lock is released by now, because the base call runs the hook, which may look at the
  // tree.
  return FakeTrovAPI::begin(path, size, sha256, mtime, replace, ingestID, source, stop);
}

// The base class settles the upload; on "done" the file is also put in the tree, with missing
// parent folders. Further polls find the item at that path and write the same size and hash again.
UploadStatus FakeTrov::status(const std::string& uploadID, std::stop_token stop) {
  UploadStatus answer = FakeTrovAPI::status(uploadID, stop);
  if (answer.state != UploadStatus::State::done) return answer;
  // Has a value here, since the base status throws for an unknown id and uploads are not erased.
  // It takes the base lock only briefly, before the tree lock is taken.
  const auto landed = upload(uploadID);
  std::lock_guard lock(treeMutex_);
  TrovItem* item = findLocked(landed->path);
  if (!item) item = &putLocked(landed->path, false);
  item->size = landed->size;
  item->sha256 = landed->sha256;
  conflictAt(landed->path);
  return answer;
}

WhoAmI FakeTrov::whoami(std::stop_token stop) {
  call("whoami", stop);
  std::lock_guard lock(treeMutex_);
  return who_;
}

TrovShare FakeTrov::createShare(const ShareRequest& request, std::stop_token stop) {
  std::string line = "createShare";
  for (const auto& path : request.paths) line += " " + path;
  call(line, stop);
  std::lock_guard lock(treeMutex_);
  shares_.push_back(request);
  TrovShare share;
  // The request is already stored, so the first share gets number 1. A share that fails in call()
  // is not stored and uses no number.
  share.url = "https://trov.example/s/" + std::to_string(shares_.size());
  share.expires = shareExpiry_;
  return share;
}

// The query is only recorded; the jobs set by the test come back unfiltered.
std::vector<TrovJob> FakeTrov::findJobs(const std::string& query, std::stop_token stop) {
  call("findJobs " + query, stop);
  std::lock_guard lock(treeMutex_);
  return jobs_;
}

// Looks up neither the paths nor the job: two paths give 2.
std::int64_t FakeTrov::fileAgainstJob(const std::vector<std::string>& paths, std::int64_t jobID,
                                      std::stop_token stop) {
  std::string line = "fileAgainstJob " + std::to_string(jobID);
  for (const auto& path : paths) line += " " + path;
  call(line, stop);
  return static_cast<std::int64_t>(paths.size());
}

std::string FakeTrov::createFolder(const std::string& path, std::stop_token stop) {
  call("createFolder " + path, stop);
  std::lock_guard lock(treeMutex_);
  const auto alias = folderAnswers_.find(path);
  const std::string made = alias == folderAnswers_.end() ? path : alias->second;
  // The check is on the path answered, not the one asked for, so an alias onto an existing item
  // fails as taken. Without this check ensureFolderLocked would quietly return the item already
  // there.
  if (findLocked(made)) throw TrovAPIError::nameTaken("Something of that name is already there.");
  ensureFolderLocked(made);
  return made;
}

TrovItem FakeTrov::item(std::int64_t id, std::stop_token stop) {
  call("item " + std::to_string(id), stop);
  std::lock_guard lock(treeMutex_);
  const auto it = items_.find(id);
  if (it == items_.end()) throw notHere();
  return it->second;
}

// The word "path" in the line lets a test fail only these lookups with "item path", while "item"
// matches lookups by id as well.
TrovItem FakeTrov::item(const std::string& path, std::stop_token stop) {
  call("item path " + path, stop);
  std::lock_guard lock(treeMutex_);
  if (const TrovItem* found = findLocked(path)) return *found;
  throw notHere();
}

std::optional<BinnedItem> FakeTrov::binned(const std::string& path, std::stop_token stop) {
  call("binned " + path, stop);
  std::lock_guard lock(treeMutex_);
  const auto it = bin_.find(path);
  if (it == bin_.end()) return std::nullopt;
  return it->second;
}

ChildAnswer FakeTrov::child(std::int64_t parent, const std::string& name, std::stop_token stop) {
  call("child " + std::to_string(parent) + " " + name, stop);
  std::lock_guard lock(treeMutex_);
  // Comes before the search, so even an existing child is answered as no route. With the route on,
  // an unknown parent gives None, not an error.
  if (!childRoute_) return {ChildAnswer::NoRoute{}};
  for (const auto& [id, item] : items_)
    if (item.parent == parent && item.name == name) return {ChildAnswer::Child{item}};
  return {ChildAnswer::None{}};
}

// The cursor is the index of the next item in name order. Five items with a limit of 2 give
// cursors "2" and "4", then a last page of one item with no cursor. A start past the end gives an
// empty last page.
TrovPage FakeTrov::pageLocked(std::int64_t folder, std::size_t from, std::int64_t limit) const {
  std::vector<TrovItem> inside;
  for (const auto& [id, item] : items_)
    if (item.parent == folder) inside.push_back(item);
  std::sort(inside.begin(), inside.end(),
            [](const TrovItem& a, const TrovItem& b) { return a.name < b.name; });
  TrovPage page;
  const std::size_t end = std::min(inside.size(), from + static_cast<std::size_t>(limit));
  for (std::size_t i = from; i < end; ++i) page.items.push_back(inside[i]);
  page.more = end < inside.size();
  if (page.more) page.cursor = std::to_string(end);
  return page;
}

TrovPage FakeTrov::children(std::int64_t folder, const std::string& cursor, std::int64_t limit,
                            bool ahead, std::stop_token stop) {
  // An empty cursor leaves two spaces in a row, as in "children 1  500", which a test comparing
  // whole lines has to match.
  call("children " + std::to_string(folder) + " " + cursor + " " + std::to_string(limit) +
           (ahead ? " ahead" : ""),
       stop);
  std::lock_guard lock(treeMutex_);
  if (!items_.count(folder)) throw notHere();
  // A cursor that does not parse starts again from the first item.
  const auto from = cursor.empty() ? std::int64_t{0} : parseDecimalID(cursor).value_or(0);
  TrovPage page = pageLocked(folder, static_cast<std::size_t>(from), limit);
  // Each folder on this page brings its own first page, with the same limit and one level deep.
  if (ahead)
    for (const TrovItem& item : page.items)
      if (item.isDir) page.ahead[item.id] = pageLocked(item.id, 0, limit);
  return page;
}

// The folder, cursor and limit are recorded but do not select anything: pages leave the queue in
// the order they were added.
TrovChanges FakeTrov::changes(std::int64_t under, const std::optional<std::string>& since,
                              std::int64_t limit, std::stop_token stop) {
  call("changes " + std::to_string(under) + " " + since.value_or("none") + " " +
           std::to_string(limit),
       stop);
  std::lock_guard lock(treeMutex_);
  if (changePages_.empty()) return TrovChanges{{}, {}, "c0", false};
  TrovChanges page = std::move(changePages_.front());
  changePages_.pop_front();
  return page;
}

std::string FakeTrov::rename(const std::string& path, const std::string& to, std::stop_token stop) {
  call("rename " + path + " -> " + to, stop);
  std::lock_guard lock(treeMutex_);
  TrovItem* item = findLocked(path);
  if (!item) throw notHere();
  if (nameUsedLocked(item->parent.value_or(0), to))
    throw TrovAPIError::nameTaken("Something of that name is already there.");
  const std::string parent = parentPath(path);
  // "A/a" renamed to "b" gives "A/b"; at the top level the new name is the whole path, with no
  // leading slash.
  const std::string newPath = parent.empty() ? to : parent + "/" + to;
  repathLocked(item->id, newPath);
  return newPath;
}

std::string FakeTrov::move(const std::string& path, const std::string& toFolder,
                           std::stop_token stop) {
  call("move " + path + " -> " + toFolder, stop);
  std::lock_guard lock(treeMutex_);
  TrovItem* item = findLocked(path);
  TrovItem* folder = findLocked(toFolder);
  // The target folder has to exist already; unlike addFile, a move makes no folders.
  if (!item || !folder) throw notHere();
  if (nameUsedLocked(folder->id, item->name))
    throw TrovAPIError::nameTaken("Something of that name is already there.");
  // Set before repathLocked, which changes path and name only. Without it, children and child
  // would still list the item in its old folder.
  item->parent = folder->id;
  const std::string newPath = toFolder.empty() ? item->name : toFolder + "/" + item->name;
  repathLocked(item->id, newPath);
  return newPath;
}

std::string FakeTrov::bin(const std::string& path, std::stop_token stop) {
  call("bin " + path, stop);
  std::lock_guard lock(treeMutex_);
  TrovItem* item = findLocked(path);
  if (!item) throw notHere();
  // A copy, because the loop below erases the item that the pointer refers to.
  const TrovItem gone = *item;
  // Only the path asked for gets an entry; what lay below a folder leaves the tree without one of
  // its own.
  bin_[path] = BinnedItem{gone.id, gone.isDir, gone.size, gone.sha256, path, "Test Mac"};
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.path == path || it->second.path.rfind(path + "/", 0) == 0) {
      // Clears the base entries as well, so a later begin at this path is not answered as existing
      // or in conflict. It comes before the erase, which destroys the path it reads.
      removeFile(it->second.path);
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  return ".bin/" + path;
}

}  // namespace trov::test
