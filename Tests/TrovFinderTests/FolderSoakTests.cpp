// Several programs changing folders on the mount at once (the real
// TrovFinder program, a separate process) while the files below those
// folders are still on their way to the trov. Each program keeps an exact
// model of its own folder; once the host has sent everything, the trov's
// files, its records and the mount must equal it, and the trov's bin may
// hold only what a call removed or replaced. With the host killed at a
// random moment, each program's call in flight may have been carried out or
// not, and nothing else: never a half-done rename, never a folder that a
// rename had taken away.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Database.hpp"
#include "MountRig.hpp"
#include "NodeTableRules.hpp"
#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "ServiceStore.hpp"

namespace trov {
namespace foldersoak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a path holds: a folder, or a file's bytes.
struct Entry {
  bool folder = false;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};
// Paths below a program's folder ("003-swap/P/a.bin") and what they hold.
using Tree = std::map<std::string, Entry>;
using Paths = std::set<std::string>;

long setting(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::stol(value) : otherwise;
}

template <class Done>
bool poll(Done done, std::chrono::milliseconds guard,
          std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto until = Clock::now() + guard;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

void eraseIn(Tree& tree, const std::string& path) {
  tree.erase(path);
  // "path/…" sorts between "path/" and "path0" ('0' follows '/').
  tree.erase(tree.lower_bound(path + "/"), tree.lower_bound(path + "0"));
}

// `from` and everything below it go to `to`, in place of what was there.
void moveIn(Tree& tree, const std::string& from, const std::string& to) {
  Tree moved;
  if (const auto it = tree.find(from); it != tree.end()) moved[to] = it->second;
  for (auto it = tree.lower_bound(from + "/"); it != tree.lower_bound(from + "0"); ++it)
    moved[to + it->first.substr(from.size())] = it->second;
  eraseIn(tree, from);
  eraseIn(tree, to);
  tree.merge(moved);
}

// The time of day as the hosts' log gives it, to the millisecond: what the
// test did, next to what the host logged.
std::string timeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(ms));
  return out;
}

std::string firstPart(const std::string& path) {
  return path.substr(0, path.find('/'));
}

// The trov's way of making room for a name that is taken: "x (2).bin".
bool numbered(const std::string& name) {
  static const std::regex pattern(R"(.* \(\d+\)(\.[^.]*)?)");
  return std::regex_match(name, pattern);
}

// Every folder and file below `top` (none when there is no `top`). A file
// that cannot be read holds "(unreadable)". A file listed and gone before
// it was read (a call of an earlier host landing during the walk) makes
// the walk start again, a few times at most.
Tree treeAt(const fs::path& top) {
  Tree tree;
  for (int walk = 0; walk < 5; ++walk) {
    tree.clear();
    bool vanished = false;
    std::error_code error;
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end;
         it.increment(error)) {
      const std::string path = it->path().lexically_relative(top).string();
      if (it->is_directory(error)) {
        tree[path] = {true, ""};
        continue;
      }
      const auto bytes = readFile(it->path());
      if (!bytes && errno == ENOENT) vanished = true;
      tree[path] = {false, bytes.value_or("(unreadable)")};
    }
    if (!vanished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return tree;
}

std::string described(const Entry& entry) {
  return entry.folder ? "a folder" : std::to_string(entry.bytes.size()) + " bytes";
}

// How `got` differs from `want`. A path below a numbered name counts with
// that name only.
struct Differences {
  std::vector<std::string> strayFiles, strayFolders, lostFiles, lostFolders, changed, numbered;

  bool none() const {
    return strayFiles.empty() && strayFolders.empty() && lostFiles.empty() && lostFolders.empty() &&
           changed.empty() && numbered.empty();
  }
  // The scenarios' folders the differences lie in.
  Paths where() const {
    Paths out;
    for (const auto* list :
         {&strayFiles, &strayFolders, &lostFiles, &lostFolders, &changed, &numbered})
      for (const auto& path : *list) out.insert(firstPart(path));
    return out;
  }
  std::string text() const {
    std::string out;
    const auto add = [&](const char* what, const std::vector<std::string>& paths) {
      if (paths.empty()) return;
      out += std::string(out.empty() ? "" : "; ") + what + ":";
      for (std::size_t i = 0; i < paths.size() && i < 12; ++i) out += " " + paths[i];
      if (paths.size() > 12) out += " and " + std::to_string(paths.size() - 12) + " more";
    };
    add("files at a path no call made", strayFiles);
    add("folders at a path no call made", strayFolders);
    add("files missing", lostFiles);
    add("folders missing", lostFolders);
    add("other contents", changed);
    add("numbered names", numbered);
    return out;
  }
};

Differences compare(const Tree& want, const Tree& got) {
  Differences d;
  for (const auto& [path, entry] : got) {
    const auto it = want.find(path);
    if (it != want.end()) {
      if (it->second != entry)
        d.changed.push_back(path + " holds " + described(entry) + ", not " + described(it->second));
      continue;
    }
    const fs::path p(path);
    if (numbered(p.filename().string()))
      d.numbered.push_back(path);
    else if (std::none_of(p.begin(), p.end(),
                          [](const fs::path& part) { return numbered(part.string()); }))
      (entry.folder ? d.strayFolders : d.strayFiles).push_back(path);
  }
  for (const auto& [path, entry] : want)
    if (!got.count(path)) (entry.folder ? d.lostFolders : d.lostFiles).push_back(path);
  return d;
}

// What the service's records say of a file or folder.
struct Record {
  bool folder = false;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const Record&) const = default;
};
using Records = std::map<std::string, Record>;

Records recordsOf(const Tree& tree) {
  Records records;
  for (const auto& [path, entry] : tree)
    records[path] = entry.folder ? Record{true, 0, ""}
                                 : Record{false, static_cast<std::int64_t>(entry.bytes.size()),
                                          service::sha256Hex(entry.bytes)};
  return records;
}

std::string recordsDiffer(const Records& files, const Records& records) {
  std::string out;
  for (const auto& [path, record] : records)
    if (const auto it = files.find(path); it == files.end())
      out += " " + path + " (recorded, no file)";
    else if (it->second != record)
      out += " " + path + " (recorded " + std::to_string(record.size) + " bytes, the file " +
             std::to_string(it->second.size) + ")";
  for (const auto& [path, record] : files)
    if (!records.count(path)) out += " " + path + " (a file, no record)";
  return out;
}

// What calls took away: paths removed or replaced, paths an item left by a
// rename, and the bytes of files removed, replaced or written over (the
// bin may hold any of them).
struct Gone {
  Paths paths;
  Paths left;
  std::set<std::size_t> bytes;  // hashes

  void add(const Gone& other) {
    paths.insert(other.paths.begin(), other.paths.end());
    left.insert(other.left.begin(), other.left.end());
    bytes.insert(other.bytes.begin(), other.bytes.end());
  }
  // `path` of `tree`, and all below it, goes.
  void take(const Tree& tree, const std::string& path) {
    paths.insert(path);
    for (auto it = tree.lower_bound(path); it != tree.lower_bound(path + "0"); ++it)
      if (!it->second.folder && (it->first == path || it->first.starts_with(path + "/")))
        bytes.insert(std::hash<std::string>{}(it->second.bytes));
  }
};

// One program working in its own folder of the mount, scenario after
// scenario; every call is checked, and the first that fails ends its turn.
struct Program {
  std::string name;
  fs::path folder;  // on the mount
  std::mt19937_64 random;
  Tree model{};      // after every call that returned 0
  Gone gone{};       // by its calls, ever
  int next = 0;      // the number of the next scenario's folder
  int answered = 0;  // calls that returned 0
  int scenarios = 0;
  int tempo = 0;                          // of the running scenario: how long its gaps may be
  bool rotating = false;                  // rotations are half its scenarios
  Clock::time_point idle = Clock::now();  // since the last call ended (or its gap)
  // The call that failed: why, when, and what it would have left.
  std::string failure{};
  Clock::time_point failedAt{};
  Clock::time_point failedFrom{};  // when that call began
  int failedWith = 0;
  // Judged already: a call in flight at a kill stays open after the
  // restart (see goOnFromMount), and is not judged again by a later look.
  bool failureJudged = false;
  std::optional<Tree> after{};
  Gone afterGone{};
  // Seen while working (a listing that differed), by scenario folder.
  std::vector<std::pair<std::string, std::string>> faults{};
  Differences listing{};  // what those listings showed otherwise
  std::shared_ptr<std::atomic<bool>> working = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, std::string> calls{};  // each scenario folder's calls, for a failure

  // ---- the calls ----

  fs::path at(const std::string& path) const { return folder / path; }
  static int error(int result) { return result == 0 ? 0 : errno ? errno : EIO; }

  // A call ended with `error`: the model takes `change` when it returned 0;
  // else the call is the one in flight, which may have made `change` or not.
  template <class Change>
  bool did(const std::string& what, int error, Change change) {
    // How long the call took, when it was long.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle);
    const auto began = idle;
    calls[firstPart(what.substr(what.find(' ') + 1))] +=
        what + (took.count() >= 250 ? " [" + std::to_string(took.count()) + " ms]" : "") +
        (error ? std::string(": ") + std::strerror(error) : "") + "; ";
    idle = Clock::now();
    if (error) {
      failure = what + ": " + std::strerror(error);
      failedFrom = began;
      failedAt = Clock::now();
      failedWith = error;
      failureJudged = false;
      after = model;
      afterGone = {};
      change(*after, afterGone);
      return false;
    }
    change(model, gone);
    // A call after one that failed follows either state.
    if (after) {
      Gone alsoThere;
      change(*after, alsoThere);
    }
    ++answered;
    return true;
  }
  bool mkdir(const std::string& path) {
    return did("mkdir " + path, error(::mkdir(at(path).c_str(), 0755)), [&](Tree& tree, Gone&) {
      tree[path] = {true, ""};
    });
  }
  // Several KB to a few MB, so that uploads take a while.
  std::string bytes() {
    const std::size_t size =
        random() % 5 == 0 ? (1 << 20) + random() % (3 << 20) : 2048 + random() % (62 << 10);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return out;
  }
  // open (created or cut to nothing), write, fsync with `sync`, close: one
  // call, as the file lands only with the close.
  bool write(const std::string& path, bool sync = false) {
    std::string written = bytes();
    const int fd = ::open(at(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int failed = fd < 0 ? errno : 0;
    for (std::size_t done = 0; !failed && done < written.size();) {
      const ssize_t n =
          ::pwrite(fd, written.data() + done, written.size() - done, static_cast<off_t>(done));
      if (n <= 0) failed = n < 0 ? errno : EIO;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (!failed && sync && ::fsync(fd) != 0) failed = errno;
    if (fd >= 0 && ::close(fd) != 0 && !failed) failed = errno;
    return did("write " + path + " (" + std::to_string(written.size()) + " bytes" +
                   (sync ? ", fsync" : "") + ")",
               failed, [&](Tree& tree, Gone& taken) {
                 if (const auto it = tree.find(path); it != tree.end() && !it->second.folder)
                   taken.bytes.insert(std::hash<std::string>{}(it->second.bytes));
                 tree[path] = {false, written};
               });
  }
  bool rename(const std::string& from, const std::string& to) {
    return did("rename " + from + " -> " + to, error(::rename(at(from).c_str(), at(to).c_str())),
               [&](Tree& tree, Gone& taken) {
                 if (tree.count(to)) taken.take(tree, to);
                 taken.left.insert(from);
                 for (auto it = tree.lower_bound(from + "/"); it != tree.lower_bound(from + "0");
                      ++it)
                   taken.left.insert(it->first);
                 moveIn(tree, from, to);
               });
  }
  bool unlink(const std::string& path) {
    return did("unlink " + path, error(::unlink(at(path).c_str())), [&](Tree& tree, Gone& taken) {
      taken.take(tree, path);
      tree.erase(path);
    });
  }
  bool rmdir(const std::string& path) {
    return did("rmdir " + path, error(::rmdir(at(path).c_str())), [&](Tree& tree, Gone& taken) {
      taken.take(tree, path);
      eraseIn(tree, path);
    });
  }
  // rm -r, call by call, by what the mount lists (a listing that differs
  // from the model is a fault of its own).
  bool removeTree(const std::string& path) {
    const auto same = [](Tree&, Gone&) {};
    DIR* dir = ::opendir(at(path).c_str());
    if (!dir) return did("list " + path, errno ? errno : EIO, same);
    std::map<std::string, bool> listed;  // name → a folder
    int failed = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) {
        failed = errno;
        break;
      }
      const std::string entryName = entry->d_name;
      if (entryName == "." || entryName == "..") continue;
      bool isFolder = entry->d_type == DT_DIR;
      struct stat st {};
      if (entry->d_type == DT_UNKNOWN && ::lstat(at(path + "/" + entryName).c_str(), &st) == 0)
        isFolder = S_ISDIR(st.st_mode);
      listed[entryName] = isFolder;
    }
    ::closedir(dir);
    if (failed) return did("list " + path, failed, same);
    std::map<std::string, bool> modelled;
    for (auto it = model.lower_bound(path + "/"); it != model.lower_bound(path + "0"); ++it)
      if (it->first.find('/', path.size() + 1) == std::string::npos)
        modelled[it->first.substr(path.size() + 1)] = it->second.folder;
    if (listed != modelled) {
      std::string shown, held;
      Tree wanted, got;
      for (const auto& [n, f] : listed) {
        shown += " " + n + (f ? "/" : "");
        got[path + "/" + n] = {f, ""};
      }
      for (const auto& [n, f] : modelled) {
        held += " " + n + (f ? "/" : "");
        wanted[path + "/" + n] = {f, ""};
      }
      const auto d = compare(wanted, got);
      for (const auto& [to, from] : {std::pair{&listing.strayFiles, &d.strayFiles},
                                     {&listing.strayFolders, &d.strayFolders},
                                     {&listing.lostFiles, &d.lostFiles},
                                     {&listing.lostFolders, &d.lostFolders},
                                     {&listing.changed, &d.changed},
                                     {&listing.numbered, &d.numbered}})
        to->insert(to->end(), from->begin(), from->end());
      faults.push_back({firstPart(path), "rm -r " + path + ": the mount lists [" + shown +
                                             " ], the calls left [" + held + " ]"});
    }
    for (const auto& [entryName, isFolder] : listed)
      if (!(isFolder ? removeTree(path + "/" + entryName) : unlink(path + "/" + entryName)))
        return false;
    return rmdir(path);
  }
  // A wait between two steps of a scenario, so that the changes meet the
  // host's work at different points (a new file's hold, an upload, a
  // rename in the trov): none in a quick scenario, up to most of a second
  // in a steady one, now and then up to a second and a half in a slow one.
  bool gap() {
    if (tempo == 1 || (tempo == 2 && random() % 2))
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % (tempo == 1 ? 700 : 1500)));
    idle = Clock::now();
    return true;
  }

  // ---- the scenarios, each in a folder of its own ----

  // A folder swapped into place while the old one's files are still sent,
  // and new folders made in it while the trov may still be renaming it.
  bool swap(const std::string& f) {
    const std::string p = f + "/P";
    if (!(mkdir(f) && mkdir(p) && write(p + "/a.bin") && write(p + "/b.bin") && gap() &&
          rename(p, p + ".old") && gap() && mkdir(p + ".new") && write(p + ".new/a.bin") && gap() &&
          rename(p + ".new", p)))
      return false;
    // Spread over the second or two in which the trov may follow the swap.
    for (const char* x : {"/x", "/y", "/z"}) {
      if (tempo) std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
      idle = Clock::now();
      if (!(mkdir(p + x) && write(p + x + "/f.bin"))) return false;
    }
    return gap() && removeTree(p + ".old");
  }
  // A folder of files just written moved out, then its old parent removed.
  bool moveOut(const std::string& f) {
    const std::string s = f + "/S", m = f + "/M";
    if (!(mkdir(f) && mkdir(s) && mkdir(m) && mkdir(s + "/d"))) return false;
    for (int i = 0; i < 8; ++i)
      if (!write(s + "/d/f" + std::to_string(i) + ".bin")) return false;
    return gap() && rename(s + "/d", m + "/d") && gap() && rename(s, s + ".old") && gap() &&
           mkdir(s) && gap() && removeTree(s + ".old");
  }
  // Three names turned round through a temporary one; each a file or a folder.
  bool ring(const std::string& f) {
    if (!mkdir(f)) return false;
    for (const char* n : {"/a", "/b", "/c"})
      if (random() % 2 ? !write(f + n) : !(mkdir(f + n) && write(f + n + "/in.bin"))) return false;
    return gap() && rename(f + "/a", f + "/t") && gap() && rename(f + "/b", f + "/a") && gap() &&
           rename(f + "/c", f + "/b") && gap() && rename(f + "/t", f + "/c");
  }
  // A folder renamed over an empty one, and back.
  bool ontoEmpty(const std::string& f) {
    const std::string d = f + "/D", e = f + "/E";
    return mkdir(f) && mkdir(d) && write(d + "/1.bin") && write(d + "/2.bin") && mkdir(e) &&
           gap() && rename(d, e) && gap() && rename(e, d) && gap() && write(d + "/3.bin");
  }
  // A folder built anew beside the old one, moved onto its name.
  bool rebuild(const std::string& f) {
    const std::string d = f + "/D";
    return mkdir(f) && mkdir(d) && write(d + "/a.bin") && write(d + "/b.bin") && gap() &&
           mkdir(d + ".new") && write(d + ".new/a.bin") && write(d + ".new/c.bin") && gap() &&
           rename(d, d + ".old") && gap() && rename(d + ".new", d) && gap() &&
           removeTree(d + ".old");
  }
  // rm -r of a tree whose files are still being sent.
  bool removeFresh(const std::string& f) {
    const std::string t = f + "/T";
    return mkdir(f) && mkdir(t) && mkdir(t + "/u") && mkdir(t + "/u/v") && write(t + "/1.bin") &&
           write(t + "/u/2.bin") && write(t + "/u/v/3.bin") && write(t + "/u/v/4.bin") && gap() &&
           removeTree(t);
  }
  // A file and a folder moved to another folder and written again there;
  // sometimes the file goes over one of that name.
  bool crossMove(const std::string& f) {
    const std::string a = f + "/A", b = f + "/B";
    return mkdir(f) && mkdir(a) && mkdir(b) && mkdir(a + "/sub") && write(a + "/f.bin") &&
           write(a + "/sub/g.bin") && (random() % 2 == 0 || write(b + "/f.bin")) && gap() &&
           rename(a + "/f.bin", b + "/f.bin") && gap() && write(b + "/f.bin") && gap() &&
           rename(a + "/sub", b + "/sub") && gap() && write(b + "/sub/g.bin");
  }
  // Three files turned round through a temporary name, as an editor keeping
  // its backups does, then the first written anew twice; once to three
  // times over, often before the files have reached the trov.
  bool rotate(const std::string& f) {
    const std::string x1 = f + "/x1", x2 = f + "/x2", x3 = f + "/x3", swap = f + "/.x1.swp";
    if (!(mkdir(f) && write(x1) && write(x2) && write(x3))) return false;
    for (auto times = 1 + random() % 3; times > 0; --times)
      if (!(gap() && rename(x1, swap) && rename(x2, x1) && rename(x3, x2) && rename(swap, x3) &&
            write(x1) && write(x1)))
        return false;
    return true;
  }
  // Safe saves: a temporary file, fsync, renamed over the file.
  bool safeSave(const std::string& f) {
    const std::string e = f + "/E.txt";
    return mkdir(f) && write(e) && gap() && write(e + ".tmp", true) && gap() &&
           rename(e + ".tmp", e) && gap() && write(e + ".tmp", true) && gap() &&
           rename(e + ".tmp", e);
  }

  // One scenario chosen at random, then the oldest scenarios' folders go
  // beyond the last few; false once a call failed.
  bool step() {
    static constexpr const char* kinds[] = {"swap",       "move-out",  "ring",
                                            "onto-empty", "rebuild",   "remove-fresh",
                                            "cross-move", "safe-save", "rotate"};
    const std::size_t kind =
        rotating && random() % 2 ? std::size(kinds) - 1 : random() % std::size(kinds);
    char named[64];
    std::snprintf(named, sizeof named, "%05d-%s", next++, kinds[kind]);
    const std::string f = named;
    tempo = static_cast<int>(random() % 3);
    bool (Program::*const scenario[])(const std::string&) = {
        &Program::swap,      &Program::moveOut,  &Program::ring,
        &Program::ontoEmpty, &Program::rebuild,  &Program::removeFresh,
        &Program::crossMove, &Program::safeSave, &Program::rotate};
    if (!(this->*scenario[kind])(f)) return false;
    ++scenarios;
    std::vector<std::string> kept;
    for (const auto& [path, entry] : model)
      if (entry.folder && path.find('/') == std::string::npos) kept.push_back(path);
    for (std::size_t i = 0; i + 4 < kept.size(); ++i)
      if (!removeTree(kept[i])) return false;
    return true;
  }

  // A new round (after a kill): the model is what the trov holds.
  void goOnFrom(const Tree& there) {
    model = there;
    gone.add(afterGone);
    after.reset();
    afterGone = {};
    failure.clear();
    failureJudged = false;
    faults.clear();
    listing = {};
    calls.clear();
  }
  // The scenario folder of the call that failed.
  std::string failedIn() const { return firstPart(failure.substr(failure.find(' ') + 1)); }
  std::string callsIn(const Paths& folders) const {
    std::string out;
    for (const auto& f : folders)
      if (const auto it = calls.find(f); it != calls.end()) out += "\n  " + f + ": " + it->second;
    return out;
  }
};

// What the checker found.
struct Tally {
  int scenarios = 0;
  int answered = 0;
  int strayFiles = 0;  // files at a path no program made
  int strayFolders = 0;
  int lostFiles = 0;  // missing, or holding other bytes
  int lostFolders = 0;
  int binnedUnremoved = 0;  // went to the bin, and no call removed it (a folder counts once)
  int binnedFormerly = 0;   // removed, and binned at a path a rename had taken it from
  int numbered = 0;         // names no program made: "x (2).bin", in the trov or its bin
  int failedCalls = 0;      // with no kill to explain them
  int recordsDiffer = 0;    // subtrees whose records and files disagree
  int mountDiffers = 0;     // subtrees (or listings of rm -r) the mount showed otherwise
  int mountDiffersAfterRestart = 0;
  int kills = 0;
  int neither = 0;      // subtrees matching neither the state before the call in flight nor after
  int foldersBack = 0;  // folders at a path that is in neither state
  int rounds = 0;
  int outages = 0;        // the service stopped, and started again on the same data and port
  int terms = 0;          // SIGTERMs to a host while the trov was out of reach
  int waitingAtTerm = 0;  // changes the host had noted at those SIGTERMs
  long termMs = 0;        // the longest from SIGTERM to the host's exit
  int termsSlow = 0;      // over five seconds
  int termsHung = 0;      // not ended at all: SIGKILL
  long settleMs = 0;      // the longest from the trov back (or a host started) to all sent
  int held = 0;           // changes whose start the host held over a minute after that
  int behind = 0;         // of those, held behind a call under way (a slow send): counted
  int sending = 0;        // changes still noted a minute after that
  int heldKills = 0;      // hosts killed and started again to free them
};

class FolderSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
    ASSERT_TRUE(start());
    ASSERT_EQ(::mkdir((root / "Jobs/Folders").c_str(), 0755), 0) << std::strerror(errno);
    random.seed(setting("TROV_FOLDER_SEED", 71));
    const long count = setting("TROV_FOLDER_PROGRAMS", 4);
    for (long i = 0; i < count; ++i) {
      const std::string name(1, static_cast<char>('a' + i));
      ASSERT_EQ(::mkdir((root / "Jobs/Folders" / name).c_str(), 0755), 0);
      programs.push_back({name, root / "Jobs/Folders" / name, std::mt19937_64(random())});
    }
    // The trov answers slowly, as a busy service far away does: folder
    // changes meet uploads still under way, and kills often come between a
    // change made in the trov and the host hearing of it.
    rig.service.addFault(
        R"([{"method":"GET","path":"/api/upload/*","action":"delay","delay_ms":300,"times":100000000},
            {"method":"PUT","path":"/api/upload/*","action":"delay","delay_ms":20,"times":100000000},
            {"method":"POST","path":"/api/upload/*/finish","action":"delay","delay_ms":200,
             "times":100000000},
            {"method":"DELETE","path":"/api/files","action":"delay","delay_ms":200,"times":100000000},
            {"method":"POST","path":"/api/files/rename","action":"delay","delay_ms":300,
             "times":100000000},
            {"method":"POST","path":"/api/files/move","action":"delay","delay_ms":300,
             "times":100000000},
            {"method":"POST","path":"/api/folders","action":"delay","delay_ms":200,
             "times":100000000}])");
    db = std::make_unique<service::Connection>(rig.service.dataFolder() / "trov.db");
  }
  void TearDown() override {
    // A host that does not end (it waits on the trov) must not hold up the
    // session's end, which waits for it.
    if (trovAway) back();
    if (session.host > 0 && !endHost(SIGTERM)) std::cerr << "the host did not end on SIGTERM\n";
    if (!HasFailure()) return;
    // The end of the hosts' log: what they did last.
    const std::string log = readFile(hostLog).value_or("");
    // The whole of the hosts' and the extensions' logs, when asked for.
    if (const char* keep = std::getenv("TROV_FOLDER_LOGS"); keep && *keep) {
      std::error_code error;
      const fs::path into = fs::path(keep) / std::to_string(::getpid());
      fs::create_directories(into, error);
      fs::copy_file(hostLog, into / "finder.log", fs::copy_options::overwrite_existing, error);
      for (fs::recursive_directory_iterator it(rig.group, error), end; !error && it != end;
           it.increment(error))
        if (it->path().filename() == "extensions.log")
          fs::copy_file(it->path(), into / "extensions.log", fs::copy_options::overwrite_existing,
                        error);
      // The service's records: which request made what, and when.
      db.reset();
      for (const char* name : {"trov.db", "trov.db-wal", "trov.db-shm"})
        fs::copy_file(rig.service.dataFolder() / name, into / name,
                      fs::copy_options::overwrite_existing, error);
      std::cerr << "The whole logs are in " << into.string() << "\n";
    }
    std::size_t from = log.size();
    for (int lines = 0; from > 0 && lines < 200; --from)
      if (log[from - 1] == '\n') ++lines;
    std::cerr << "The hosts' log (its end):\n" << log.substr(from) << "\n";
  }
  // Starts a host and waits for its mount; with `wait` false, only starts
  // it (the trov may be out of reach). Its id and mount are printed, for a
  // script that ends a run part-way to end it.
  bool start(bool wait = true) {
    host = spawnDetached(TROV_FINDER_PROGRAM, {}, hostLog);
    startedAt = Clock::now();
    std::cerr << timeOfDay() << " host " << host << " mounts " << root.string() << "\n";
    return !wait || test::eventually([&] { return session.mounted(); });
  }
  void kill() {
    std::cerr << timeOfDay() << " SIGKILL to the host\n";
    session.stopHost(SIGKILL);
    ++tally.kills;
  }
  // Sends `signal` and waits up to TROV_FOLDER_TERM_LIMIT seconds (30) for
  // the host to end, then kills it. How long it took, or nothing when it was
  // killed.
  std::optional<std::chrono::milliseconds> endHost(int signal) {
    if (host <= 0) return std::chrono::milliseconds(0);
    int status = 0;
    if (::waitpid(host, &status, WNOHANG) == host) {
      ADD_FAILURE() << "the host had ended before it was told to: " << howEnded(status);
      host = -1;
      return std::chrono::milliseconds(0);
    }
    const auto sent = Clock::now();
    ::kill(host, signal);
    const bool ended = poll([&] { return ::waitpid(host, &status, WNOHANG) != 0; }, termLimit(),
                            std::chrono::milliseconds(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    if (!ended) session.stopHost(SIGKILL);
    host = -1;
    if (!ended) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ADD_FAILURE() << "the host told to stop " << howEnded(status);
    return took;
  }
  static std::string howEnded(int status) {
    if (WIFSIGNALED(status)) return std::string("died of ") + ::strsignal(WTERMSIG(status));
    return "exited with " + std::to_string(WEXITSTATUS(status));
  }
  static std::chrono::seconds termLimit() {
    return std::chrono::seconds(setting("TROV_FOLDER_TERM_LIMIT", 30));
  }
  // The trov out of reach: the service stops, and starts again on the
  // same data and port.
  void down() {
    std::cerr << timeOfDay() << " the trov out of reach\n";
    rig.service.stop();
    trovAway = true;
    ++tally.outages;
  }
  Clock::time_point back() {
    rig.service.start();
    std::cerr << timeOfDay() << " the trov back\n";
    trovAway = false;
    return Clock::now();
  }
  // True once the host has carried out all it noted.
  bool settled(std::chrono::seconds guard) {
    std::error_code error;
    const bool done = poll([&] { return fs::is_empty(session.domain.unsentFolder, error); }, guard);
    rig.service.waitForChecks();
    return done;
  }
  int notesLeft() const {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(session.domain.unsentFolder, error))
      count += entry.path().extension() == ".json";
    return count;
  }
  // What the host left noted, for a round that failed.
  std::string notes() const {
    std::string left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(session.domain.unsentFolder, error))
      if (entry.path().extension() == ".json")
        left += entry.path().filename().string() + " " + readFile(entry.path()).value_or("");
    return left;
  }

  std::string trovPath(const Program& p) const { return "Jobs/Folders/" + p.name + "/"; }
  Records recorded(const Program& p) {
    Records records;
    const std::string prefix = trovPath(p);
    auto rows =
        db->query("SELECT path, is_dir, size, sha256 FROM items WHERE substr(path, 1, ?1) = ?2",
                  static_cast<std::int64_t>(prefix.size()), prefix);
    while (rows.step())
      records[rows.text(0).substr(prefix.size())] =
          rows.integer(1) ? Record{true, 0, ""} : Record{false, rows.integer(2), rows.text(3)};
    return records;
  }

  // A program's folder as the trov's files, its records and the mount have it.
  struct Seen {
    Tree trov, shown;
    Records records;
    bool agree() const { return shown == trov && recordsOf(trov) == records; }
  };
  Seen look(const Program& p) {
    Seen seen;
    seen.trov = treeAt(rig.service.filesFolder() / "Jobs/Folders" / p.name);
    seen.records = recorded(p);
    seen.shown = treeAt(p.folder);
    return seen;
  }
  // Looks until, for every program, the three agree and the trov holds one
  // of its `states` (ten seconds at least, or `until`): with nothing left
  // noted the host may still be binning what it sent twice, and the files,
  // records and mount are read one after the other. The first state (before
  // a call in flight) stands only from `lateFrom` on when another differs:
  // the killed host's request for that call may still be carried out.
  std::vector<Seen> lookUntil(const std::vector<std::vector<const Tree*>>& states,
                              Clock::time_point until = Clock::now(),
                              Clock::time_point lateFrom = {}) {
    std::vector<Seen> seen(programs.size());
    std::vector<bool> done(programs.size());
    poll(
        [&] {
          for (std::size_t i = 0; i < programs.size(); ++i)
            if (!done[i]) {
              seen[i] = look(programs[i]);
              const auto& held = states[i];
              const bool early = Clock::now() < lateFrom && held.size() > 1 &&
                                 seen[i].trov == *held[0] && *held[1] != *held[0];
              done[i] = seen[i].agree() && !early &&
                        std::any_of(held.begin(), held.end(),
                                    [&](const Tree* s) { return *s == seen[i].trov; });
            }
          return std::all_of(done.begin(), done.end(), [](bool d) { return d; });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max<Clock::duration>(std::chrono::seconds(10), until - Clock::now())),
        std::chrono::milliseconds(250));
    return seen;
  }
  // What a round did that explains a program's failed call: a kill of the
  // host while the call ran, or EIO while the trov was out of reach.
  struct Events {
    Clock::time_point killed = Clock::time_point::max();
    Clock::time_point down = Clock::time_point::max();
    Clock::time_point back = Clock::time_point::max();
    bool explain(const Program& p) const {
      return p.failedAt >= killed ||
             (p.failedWith == EIO && p.failedAt >= down && p.failedFrom <= back);
    }
  };
  // What a program did since it last went on: its calls, what rm -r listed
  // otherwise, and a failed call that nothing explains.
  void account(Program& p, const Events& events) {
    tally.answered += std::exchange(p.answered, 0);
    tally.mountDiffers += static_cast<int>(p.faults.size());
    for (const auto& [where, fault] : p.faults)
      ADD_FAILURE() << "program " << p.name << ": " << fault << p.callsIn({where});
    p.faults.clear();
    if (!p.failure.empty() && !std::exchange(p.failureJudged, true) && !events.explain(p)) {
      ++tally.failedCalls;
      ADD_FAILURE() << "program " << p.name
                    << ", with no kill or outage to explain it: " << p.failure
                    << p.callsIn({p.failedIn()});
    }
  }
  // The programs stop between scenarios (or at a failed call). One that
  // waits two minutes for a call is stuck: the host is killed to end the
  // call, and started again.
  void stopPrograms(std::atomic<bool>& stop, std::vector<std::thread>& running, Events& events) {
    stop = true;
    const auto idle = [&] {
      return std::none_of(programs.begin(), programs.end(),
                          [](const Program& p) { return p.working->load(); });
    };
    if (!poll(idle, std::chrono::minutes(2))) {
      for (const auto& p : programs)
        if (*p.working)
          ADD_FAILURE() << "program " << p.name << " waited two minutes for a call; the host is "
                        << "killed to end it"
                        << (p.calls.empty() ? "" : p.callsIn({p.calls.rbegin()->first}));
      events.killed = Clock::now();
      session.stopHost(SIGKILL);
      for (auto& t : running) t.join();
      EXPECT_TRUE(start(!trovAway)) << "the host never mounted again";
    }
    for (auto& t : running) t.join();
    running.clear();
    stop = false;
  }
  // After a restart the programs go on from what the mount shows, which
  // must be what each one's calls left before its call in flight or after
  // (`left`: what the host before had noted, for a failure).
  void goOnFromMount(const std::string& left) {
    bool shownRight = true;
    for (auto& p : programs) {
      const Tree shown = treeAt(p.folder);
      if (shown != p.model && (!p.after || shown != *p.after)) {
        ++tally.neither;
        shownRight = false;
        const auto fromBefore = compare(p.model, shown);
        const auto fromAfter = compare(p.after.value_or(p.model), shown);
        Paths where = fromBefore.where();
        where.merge(fromAfter.where());
        ADD_FAILURE() << "program " << p.name << ": after the restart the mount shows neither "
                      << "what its calls left before the call in flight ("
                      << (p.failure.empty() ? "none" : p.failure) << ") nor after it.\n"
                      << "  against before: " << fromBefore.text() << "\n"
                      << "  against after: " << fromAfter.text() << p.callsIn(where);
      }
      // The call in flight may still be carried out: its request can reach
      // the trov after the new host first listed the folder (the service
      // holds each create a moment), so the programs go on from both states.
      const auto inFlight = p.after && shown == p.model && shown != *p.after
                                ? std::optional(std::pair(*p.after, p.failure))
                                : std::nullopt;
      p.goOnFrom(shown);
      if (inFlight) {
        std::tie(p.after, p.failure) = *inFlight;
        p.failureJudged = true;
      }
    }
    if (!shownRight) std::cerr << "What the killed host had noted:\n" << left;
  }
  // The changes whose start a host held more than a minute after `from`
  // (the trov back, or the host started): the host logs each change held
  // over a minute, with how long and what holds it, again each minute it
  // still waits, and once it goes. Each such change once, with a line.
  std::multimap<std::string, std::pair<long, std::string>> heldAfter(Clock::time_point from) const {
    const auto wallFrom = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - from));
    std::tm local{};
    ::localtime_r(&wallFrom, &local);
    const long fromSecond = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
    // By change: when its wait began, and a line.
    std::multimap<std::string, std::pair<long, std::string>> held;
    std::istringstream lines(readFile(hostLog).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      const auto of = line.find("the change of ");
      auto waited = line.find(" has waited ");
      std::size_t skip = 12;
      if (waited == std::string::npos) {
        waited = line.find(" goes after waiting ");
        skip = 20;
      }
      const auto clock = line.find(", ");
      int h = 0, m = 0, sec = 0;
      if (of == std::string::npos || waited == std::string::npos || clock == std::string::npos ||
          std::sscanf(line.c_str() + clock + 2, "%d:%d:%d", &h, &m, &sec) != 3)
        continue;
      const long at = h * 3600L + m * 60L + sec;
      const long sinceFrom = (at - fromSecond + 86400) % 86400;
      if (sinceFrom > 43200) continue;  // logged before `from`
      const long seconds = std::atol(line.c_str() + waited + skip);
      if (std::min(seconds, sinceFrom) < 60) continue;
      // The lines of one wait give its start to a second or two.
      const std::string change = line.substr(of, waited - of);
      const auto [first, last] = held.equal_range(change);
      if (std::none_of(first, last, [&](const auto& seen) {
            return std::abs(seen.second.first - (at - seconds)) <= 2;
          }))
        held.emplace(change, std::pair{at - seconds, line});
    }
    return held;
  }
  // Waits for the host to send all it noted, from `from` (the trov back, or
  // the host started). What is still noted a minute on is counted as still
  // being sent (slow uploads are not held: the host logs a change it holds);
  // a change whose start the host held over a minute after `from` is a
  // failure; three minutes on, the host is killed and started again to free
  // what is still noted, as a person would. False when even that did not help.
  bool settleFrom(Clock::time_point from) {
    std::error_code error;
    const auto sent = [&] { return fs::is_empty(session.domain.unsentFolder, error); };
    const auto left = [&](std::chrono::minutes after) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(from + after - Clock::now());
    };
    bool done = poll(sent, left(std::chrono::minutes(1)));
    if (!done) {
      const int count = notesLeft();
      tally.sending += count;
      std::cerr << count << " changes still noted a minute after the trov was back (or the host "
                << "started)\n";
      done = poll(sent, left(std::chrono::minutes(3)));
    }
    auto held = heldAfter(from);
    // A wait that ends at a call under way lasts as long as that call: a
    // slow send, counted as such; a change held by anything else fails.
    const auto behind = std::erase_if(held, [](const auto& entry) {
      return entry.second.second.find("under way") != std::string::npos;
    });
    tally.behind += static_cast<int>(behind);
    if (behind) std::cerr << behind << " changes waited over a minute behind a call under way\n";
    tally.held += static_cast<int>(held.size());
    if (!held.empty()) {
      std::string lines;
      for (const auto& [change, line] : held) lines += "  " + line.second + "\n";
      ADD_FAILURE() << held.size() << " changes held over a minute after the trov was back (or "
                    << "the host started):\n"
                    << lines;
    }
    if (!done) {
      ++tally.heldKills;
      ADD_FAILURE() << "still noted three minutes after; the host is killed and started again:\n"
                    << notes();
      session.stopHost(SIGKILL);
      done = start() && poll(sent, std::chrono::minutes(5));
    }
    rig.service.waitForChecks();
    return done;
  }
  // The end of a round: once the host has sent all it noted, each program's
  // folder in the trov, its records and the mount hold what its calls left
  // before its call in flight or after it, nothing lies at a path that is in
  // neither, and the bin holds only what calls removed; the programs go on
  // from what the trov holds. False when the host never sent all.
  bool judgeRound(Clock::time_point from) {
    ++tally.rounds;
    if (!settleFrom(from)) {
      ADD_FAILURE() << "the host never sent all it had noted:\n" << notes();
      return false;
    }
    const auto sentAfter = Clock::now() - from;
    std::vector<Tree> before, after;
    for (auto& p : programs) {
      before.push_back(p.model);
      after.push_back(p.after.value_or(p.model));
    }
    std::vector<std::vector<const Tree*>> states;
    for (std::size_t i = 0; i < programs.size(); ++i) states.push_back({&before[i], &after[i]});
    // A change the trov made while its answer was lost (the call failed)
    // reaches the mount with the trov's next list of changes: within the
    // minute too. A request of the killed host that the service carries out
    // late lands within the moment the next host itself allows for it (seen:
    // 0.2 s on a busy machine, after a look that found the state before it).
    const auto seen =
        lookUntil(states, from + std::chrono::minutes(1), from + nodetable::kMayStillLand);
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const auto agreedAfter = Clock::now() - from;
    tally.settleMs = std::max<long>(tally.settleMs, ms(agreedAfter));
    std::cerr << "all sent " << ms(sentAfter) << " ms and shown " << ms(agreedAfter)
              << " ms after the trov was back (or the host started)\n";
    for (std::size_t i = 0; i < programs.size(); ++i) {
      auto& p = programs[i];
      const Tree& trov = seen[i].trov;
      judgeAgreement(p, seen[i], "after the round");
      if (trov != before[i] && trov != after[i]) {
        ++tally.neither;
        const auto fromBefore = compare(before[i], trov);
        const auto fromAfter = compare(after[i], trov);
        tally.numbered += static_cast<int>(fromAfter.numbered.size());
        // What lies at a path in neither state, but below a numbered name
        // (counted with that name).
        for (const auto& [path, entry] : trov)
          if (!before[i].count(path) && !after[i].count(path) &&
              std::none_of(fromAfter.numbered.begin(), fromAfter.numbered.end(),
                           [&](const std::string& n) { return path.starts_with(n); }))
            ++(entry.folder ? tally.foldersBack : tally.strayFiles);
        Paths where = fromBefore.where();
        where.merge(fromAfter.where());
        ADD_FAILURE() << "program " << p.name << ": the trov holds neither what its calls left "
                      << "before the call in flight (" << (p.failure.empty() ? "none" : p.failure)
                      << ") nor after it.\n"
                      << "  against before: " << fromBefore.text() << "\n"
                      << "  against after: " << fromAfter.text() << p.callsIn(where);
      }
      judgeBin(p, p.afterGone);
      p.goOnFrom(trov);
    }
    judgeOthers();
    return true;
  }
  // The records and the mount against the trov's files.
  void judgeAgreement(const Program& p, const Seen& seen, const char* when) {
    if (const auto differs = recordsDiffer(recordsOf(seen.trov), seen.records); !differs.empty()) {
      ++tally.recordsDiffer;
      ADD_FAILURE() << "program " << p.name << ", " << when
                    << ": the service's records differ from its files:" << differs;
    }
    if (seen.shown != seen.trov) {
      ++tally.mountDiffers;
      const auto d = compare(seen.trov, seen.shown);
      ADD_FAILURE() << "program " << p.name << ", " << when
                    << ": the mount differs from the trov: " << d.text() << p.callsIn(d.where());
    }
  }
  // The bin's entries below the program's folder that came since the last
  // look, each with all it held: a path some call removed or replaced
  // (`also`: the call in flight's), else an item the program removed that
  // the trov binned at a path a rename had taken it from (its bytes or its
  // path tell), else something no call removed. A folder counts once, with
  // what it held (but what a folder binned at a former name held is judged
  // on its own).
  void judgeBin(const Program& p, const Gone& also) {
    const std::string prefix = trovPath(p);
    auto rows = db->query(
        "SELECT seq, original_path, bin_folder FROM bin WHERE seq > ?1 AND "
        "substr(original_path, 1, ?2) = ?3 ORDER BY seq",
        binSeen[p.name], static_cast<std::int64_t>(prefix.size()), prefix);
    while (rows.step()) {
      binSeen[p.name] = rows.integer(0);
      const std::string top = rows.text(1).substr(prefix.size());
      const fs::path onDisk =
          rig.service.dataFolder() / "bin" / rows.text(2) / fs::path(rows.text(1)).filename();
      std::vector<std::pair<std::string, Entry>> held;
      if (fs::is_directory(onDisk)) {
        held.push_back({top, {true, ""}});
        for (auto& [inside, entry] : treeAt(onDisk)) held.push_back({top + "/" + inside, entry});
      } else {
        held.push_back({top, {false, readFile(onDisk).value_or("")}});
      }
      Paths unremoved, formerly;
      for (const auto& [path, entry] : held) {
        const fs::path parts(path);
        const std::string parent = parts.parent_path().string();
        if (std::any_of(parts.begin(), parts.end(),
                        [](const fs::path& part) { return numbered(part.string()); })) {
          if (numbered(parts.filename().string())) {
            ++tally.numbered;
            ADD_FAILURE() << "program " << p.name << ": the trov binned " << path
                          << ", a numbered name" << p.callsIn({firstPart(path)});
          }
          continue;
        }
        if (p.gone.paths.count(path) || also.paths.count(path) || unremoved.count(parent)) continue;
        const auto hash = std::hash<std::string>{}(entry.bytes);
        const bool left = p.gone.left.count(path) || also.left.count(path);
        // What a call removed after renaming it, before the trov had
        // followed the rename, goes to the bin under the name the trov still
        // gave it (the rename is never sent): the right item, counted apart.
        if (entry.folder ? left : p.gone.bytes.count(hash) || also.bytes.count(hash)) {
          if (formerly.insert(path).second && !formerly.count(parent)) ++tally.binnedFormerly;
          continue;
        }
        unremoved.insert(path);
        ++tally.binnedUnremoved;
        ADD_FAILURE() << "program " << p.name << ": the trov binned " << path << " ("
                      << described(entry) << ") with " << top << ", and no call removed it"
                      << p.callsIn({firstPart(path)});
      }
    }
  }
  void countDifferences(const Differences& d) {
    tally.strayFiles += static_cast<int>(d.strayFiles.size());
    tally.strayFolders += static_cast<int>(d.strayFolders.size());
    tally.lostFiles += static_cast<int>(d.lostFiles.size() + d.changed.size());
    tally.lostFolders += static_cast<int>(d.lostFolders.size());
    tally.numbered += static_cast<int>(d.numbered.size());
  }
  // What lies in the trov's Jobs/Folders besides the programs' folders.
  void judgeOthers() {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(rig.service.filesFolder() / "Jobs/Folders", error)) {
      const std::string entryName = entry.path().filename().string();
      if (std::none_of(programs.begin(), programs.end(),
                       [&](const Program& p) { return p.name == entryName; }) &&
          othersSeen.insert(entryName).second) {
        ++(numbered(entryName) ? tally.numbered : tally.strayFiles);
        ADD_FAILURE() << "the trov holds Jobs/Folders/" << entryName << ", which no program made";
      }
    }
  }
  // Runs every program at once until each stops (a call failed, or `stop`
  // between scenarios).
  std::vector<std::thread> runAll(const std::atomic<bool>& stop) {
    std::vector<std::thread> running;
    for (auto& p : programs) {
      *p.working = true;
      p.idle = Clock::now();
      running.emplace_back([&p, &stop] {
        while (!stop && p.step()) {
        }
        *p.working = false;
      });
    }
    return running;
  }
  void printTally(const char* mode) const {
    if (std::string(mode) == "load")
      std::cerr << "folder soak: " << tally.scenarios << " scenarios, " << tally.answered
                << " calls answered, " << tally.strayFiles << " files at a path no program made, "
                << tally.strayFolders << " folders at a path no program made, " << tally.lostFiles
                << " files lost or holding other bytes, " << tally.lostFolders << " folders lost, "
                << tally.binnedUnremoved << " files binned that no program removed, "
                << tally.binnedFormerly << " binned at a path a rename had left, " << tally.numbered
                << " numbered names, " << tally.failedCalls << " calls failed, "
                << tally.recordsDiffer << " subtrees whose records differed, " << tally.mountDiffers
                << " where the mount differed, " << tally.mountDiffersAfterRestart
                << " where it differed after a restart\n";
    else if (std::string(mode) == "kills")
      std::cerr << "folder kills: " << tally.kills << " kills: " << tally.answered
                << " calls answered, " << tally.neither << " subtrees matching neither state, "
                << tally.strayFiles << " files back, " << tally.foldersBack << " folders back, "
                << tally.numbered << " numbered names, " << tally.binnedUnremoved
                << " files binned that no call removed, " << tally.binnedFormerly
                << " binned at a path a rename had left, " << tally.failedCalls
                << " calls failed before a kill, " << tally.recordsDiffer
                << " subtrees whose records differed, " << tally.mountDiffers
                << " where the mount differed, " << tally.held << " changes held over a minute\n";
    else
      // A number after "max" is the longest of a run; the script takes the
      // longest of those, and sums the others.
      std::cerr << "folder outages: " << tally.rounds << " rounds, " << tally.kills << " kills, "
                << tally.outages << " outages, " << tally.terms << " SIGTERMs with "
                << tally.waitingAtTerm << " changes noted, SIGTERM to exit: max " << tally.termMs
                << " ms, " << tally.termsSlow << " over five seconds, " << tally.termsHung
                << " never (SIGKILL), all sent and shown after the trov was back: max "
                << tally.settleMs << " ms, " << tally.held << " changes held over a minute, "
                << tally.behind << " behind a call under way, " << tally.sending
                << " still being sent a minute after, " << tally.heldKills
                << " hosts killed to free them, " << tally.answered << " calls answered, "
                << tally.strayFiles << " files at a path no program made, " << tally.foldersBack
                << " folders at a path no program made, " << tally.neither
                << " subtrees matching neither state, " << tally.numbered << " numbered names, "
                << tally.binnedUnremoved << " files binned that no call removed, "
                << tally.binnedFormerly << " binned at a path a rename had left, "
                << tally.failedCalls << " calls failed with nothing to explain them, "
                << tally.recordsDiffer << " subtrees whose records differed, " << tally.mountDiffers
                << " where the mount differed\n";
  }

  test::TrovRig rig;
  test::FinderSession session{rig};
  const fs::path& root = session.root;
  pid_t& host = session.host;
  const fs::path hostLog = rig.dir.path() / "finder.log";
  std::unique_ptr<service::Connection> db;  // the service's records, read on the test's thread
  std::mt19937_64 random;
  std::vector<Program> programs;
  std::map<std::string, std::int64_t> binSeen;  // by program: the last bin entry judged
  Paths othersSeen;                             // in Jobs/Folders, told once
  Tally tally;
  Clock::time_point startedAt;  // the last host's start
  bool trovAway = false;
};

// The programs work for a while (TROV_FOLDER_SECONDS; scripts/mount-folder-soak
// asks for longer runs), then each one's folder in the trov, its records and
// the mount (then again after a restart of the host) must be exactly what
// its calls left, and its bin entries only what they removed.
TEST_F(FolderSoak, SeveralProgramsKeepEveryFileWhereTheyPutIt) {
  const auto seconds = std::chrono::seconds(setting("TROV_FOLDER_SECONDS", 3));
  std::atomic<bool> stop = false;
  auto running = runAll(stop);
  std::this_thread::sleep_for(seconds);
  // A call the host never answers is a fault: the host is killed to end it.
  Events events;
  stopPrograms(stop, running, events);
  for (auto& p : programs) {
    tally.scenarios += p.scenarios;
    tally.answered += p.answered;
    // What rm -r found in the mount that the calls had not left there.
    countDifferences(p.listing);
    for (const auto& [where, fault] : p.faults)
      ADD_FAILURE() << "program " << p.name << ": " << fault << p.callsIn({where});
    if (!p.failure.empty()) {
      ++tally.failedCalls;
      ADD_FAILURE() << "program " << p.name << ", " << p.failure << p.callsIn({p.failedIn()});
    }
  }
  EXPECT_TRUE(settled(std::chrono::seconds(300))) << "the host never sent all it had noted:\n"
                                                  << notes();
  // A program stopped by a failed call may have left either state.
  std::vector<std::vector<const Tree*>> states;
  for (auto& p : programs) {
    states.push_back({&p.model});
    if (p.after) states.back().push_back(&*p.after);
  }
  const auto seen = lookUntil(states);
  std::vector<Tree> wanted;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    auto& p = programs[i];
    judgeAgreement(p, seen[i], "after the run");
    wanted.push_back(p.after && *p.after == seen[i].trov ? *p.after : p.model);
    const auto d = compare(wanted.back(), seen[i].trov);
    countDifferences(d);
    if (!d.none())
      ADD_FAILURE() << "program " << p.name
                    << ": the trov differs from what its calls left: " << d.text()
                    << p.callsIn(d.where());
    judgeBin(p, p.afterGone);
  }
  judgeOthers();
  // A new host lists the trov afresh.
  session.stopHost();
  ASSERT_TRUE(start()) << "the host never mounted again";
  std::vector<Tree> shown(programs.size());
  poll(
      [&] {
        for (std::size_t i = 0; i < programs.size(); ++i)
          if (shown[i] != wanted[i]) shown[i] = treeAt(programs[i].folder);
        return shown == wanted;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(250));
  for (std::size_t i = 0; i < programs.size(); ++i)
    if (shown[i] != wanted[i]) {
      ++tally.mountDiffersAfterRestart;
      const auto d = compare(wanted[i], shown[i]);
      ADD_FAILURE() << "program " << programs[i].name << ": after a restart the mount differs "
                    << "from what its calls left: " << d.text() << programs[i].callsIn(d.where());
    }
  printTally("load");
}

// Rounds (TROV_FOLDER_ROUNDS, TROV_FOLDER_SEED) of the programs at work, the
// host killed with SIGKILL at a random moment in each; every program stops
// at its first failing call, the one in flight. After the restart each
// program's folder in the trov, its records and the mount hold what its
// calls left before that call or after it, and the next round goes on
// from what is there.
TEST_F(FolderSoak, AKilledHostLeavesEachPathBeforeOrAfterTheCallInFlight) {
  const long rounds = setting("TROV_FOLDER_ROUNDS", 3);
  for (long round = 0; round < rounds; ++round) {
    const auto runFor = std::chrono::milliseconds(500 + random() % 4500);
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                 std::to_string(runFor.count()) + " ms");
    const std::atomic<bool> stop = false;  // the programs stop at the kill, on their own
    auto running = runAll(stop);
    std::this_thread::sleep_for(runFor);
    Events events;
    events.killed = Clock::now();
    kill();
    for (auto& t : running) t.join();
    const std::string left = notes();
    ASSERT_TRUE(start()) << "the host never mounted again";
    for (auto& p : programs) account(p, events);
    if (!judgeRound(startedAt)) break;
    if (result->total_part_count() > partsBefore)
      std::cerr << "What the killed host had noted:\n" << left;
  }
  printTally("kills");
}

// Rounds (TROV_FOLDER_ROUNDS, TROV_FOLDER_SEED) of the programs at work, half
// of their scenarios rotations, in each of which the trov goes out of reach
// (the service stopped for one to eight seconds, then started again on the
// same data and port), the host is killed, or both: killed, then the trov
// out of reach within seconds of the restart while the programs go on from
// what the mount shows; or killed while the trov is out of reach, the next
// host starting before it is back. Once the trov is back (or the host has
// started) no change waits over a minute to start, everything noted is sent
// (what is still being sent a minute on is counted; three minutes on it
// fails) and each program's folder holds what its calls left, as in the
// kill rounds. The run ends with the
// trov out of reach, changes waiting and SIGTERM to the host: it ends within
// five seconds, and the next host, the trov back, sends what waited.
TEST_F(FolderSoak, OutagesAndKillsLeaveNoChangeWaitingOnceTheTrovIsBack) {
  // Run by `scripts/mount-folder-soak --outages`: a run takes several minutes.
  if (!std::getenv("TROV_FOLDER_OUTAGES"))
    GTEST_SKIP() << "run by scripts/mount-folder-soak outages";
  for (auto& p : programs) p.rotating = true;
  const auto pause = [&](int least, int spread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(least + random() % spread));
  };
  enum Kind { outage, killed, killedThenOutage, killedInOutage };
  static constexpr const char* kinds[] = {"the trov out of reach", "the host killed",
                                          "the host killed, then the trov out of reach",
                                          "the host killed while the trov is out of reach"};
  std::atomic<bool> stop = false;
  const long rounds = setting("TROV_FOLDER_ROUNDS", 2);
  for (long round = 0; round < rounds; ++round) {
    // A short run has the two rounds that both kill and take the trov away.
    const auto kind = rounds <= 2 ? Kind(killedThenOutage + round) : Kind(random() % 4);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + kinds[kind]);
    std::cerr << "round " << round << ": " << kinds[kind] << "\n";
    auto running = runAll(stop);
    pause(500, 4500);
    Events events;
    Clock::time_point from;
    std::string left;
    if (kind == killed || kind == killedThenOutage) {
      events.killed = Clock::now();
      kill();
      for (auto& t : running) t.join();
      left = notes();
      ASSERT_TRUE(start()) << "the host never mounted again";
      from = startedAt;
    }
    if (kind == killedThenOutage) {
      for (auto& p : programs) account(p, events);
      goOnFromMount(left);
      events = {};
      running = runAll(stop);
      pause(0, 5000);
    }
    if (kind != killed) {
      events.down = Clock::now();
      down();
    }
    if (kind == killedInOutage) {
      pause(500, 3500);
      events.killed = Clock::now();
      kill();
      for (auto& t : running) t.join();
      start(false);
      pause(500, 3500);
      from = events.back = back();
      ASSERT_TRUE(test::eventually([&] { return session.mounted(); }))
          << "the host never mounted once the trov was back";
    } else if (kind != killed) {
      pause(1000, 7000);
      from = events.back = back();
      pause(0, 3000);
      stopPrograms(stop, running, events);
    }
    for (auto& p : programs) account(p, events);
    if (!judgeRound(from)) break;
  }

  // The end: changes wait while the trov is out of reach, and the host is
  // told to stop.
  auto running = runAll(stop);
  pause(500, 2500);
  Events events;
  events.down = Clock::now();
  down();
  pause(1000, 2000);
  stopPrograms(stop, running, events);
  // When all had been sent, a file waits: written by a program that has
  // not failed if there is one, in a folder that either state holds.
  std::vector<Program*> writers;
  for (auto& p : programs) writers.push_back(&p);
  std::stable_partition(writers.begin(), writers.end(),
                        [](const Program* p) { return p->failure.empty(); });
  for (Program* p : writers) {
    if (notesLeft() > 0) break;
    for (auto it = p->model.rbegin(); it != p->model.rend(); ++it)
      if (it->second.folder && it->first.find('/') == std::string::npos &&
          (!p->after || p->after->count(it->first))) {
        p->write(it->first + "/waiting.bin");
        break;
      }
  }
  const int waiting = notesLeft();
  tally.waitingAtTerm += waiting;
  ++tally.terms;
  std::cerr << timeOfDay() << " SIGTERM to the host\n";
  const auto took = endHost(SIGTERM);
  tally.termMs = std::max<long>(tally.termMs, took ? took->count() : termLimit().count() * 1000);
  std::cerr << "SIGTERM to exit with the trov out of reach and " << waiting << " changes noted: "
            << (took ? std::to_string(took->count()) + " ms"
                     : "not ended in " + std::to_string(termLimit().count()) + " s (SIGKILL)")
            << "\n";
  if (!took) {
    ++tally.termsHung;
    ADD_FAILURE() << "the host did not end within " << termLimit().count()
                  << " s of SIGTERM with the trov out of reach and " << waiting
                  << " changes noted; it was killed";
  } else if (*took > std::chrono::seconds(5)) {
    ++tally.termsSlow;
    ADD_FAILURE() << "the host took " << took->count() << " ms to end after SIGTERM with the "
                  << "trov out of reach and " << waiting << " changes noted";
  }
  const auto from = events.back = back();
  ASSERT_TRUE(start()) << "the host never mounted again";
  for (auto& p : programs) account(p, events);
  judgeRound(from);
  printTally("outages");
}

}  // namespace foldersoak
}  // namespace trov
