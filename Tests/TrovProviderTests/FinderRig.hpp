/*
 * Lets tests run the extension against a fake trov, clipboard and log, with a time that skips. The
 * rig writes a connection and a level into a shared group folder, and start() then builds the
 * extension from ports that lead back to the rig's own members. A test may rewrite those shared
 * files before it calls start(), and afterwards checks results through the notes, log, sync and
 * activity readers. The extension holds pointers into the rig, so the rig must outlive it.
 */
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Logger.hpp"
#include "Support/FakeClipboard.hpp"
#include "Support/FakeTrov.hpp"
#include "Support/FileProviderHost.hpp"
#include "Support/SkippingTime.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/ExtensionLog.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SharedLevel.hpp"
#include "TrovCore/Model/SharedSync.hpp"
#include "TrovCore/Service/TrovDownload.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"
#include "TrovProvider/TrovProviderItem.hpp"

namespace trov::test {

// A fake trov that also serves downloads, and can answer an item under a
// name of the test's choosing (one the tree could never hold).
class ServingTrov final : public FakeTrov {
 public:
  using FakeTrov::FakeTrov;

  void nameInAnswers(std::int64_t id, std::string name) {
    std::lock_guard lock(mutex_);
    names_[id] = std::move(name);
  }

  // The base answers before the lock is taken, so mutex_ guards only the names. Only the name is
  // replaced; the path stays the tree's. Overriding one overload hides the others, hence the using
  // line below.
  TrovItem item(std::int64_t id, std::stop_token stop) override {
    TrovItem found = FakeTrov::item(id, stop);
    std::lock_guard lock(mutex_);
    if (const auto it = names_.find(id); it != names_.end()) found.name = it->second;
    return found;
  }
  using FakeTrov::item;

  // The download is complete when it is returned. The file is written and closed before progress
  // reaches its total and finish() is called, so whoever waits on it finds all the bytes. An item
  // at "Jobs/a.txt" yields "bytes of Jobs/a.txt", 19 bytes.
  std::shared_ptr<TrovDownload> download(std::int64_t id,
                                         const std::filesystem::path& to) override {
    enter(Op::other, "download " + std::to_string(id), {});
    const TrovItem file = item(id, {});
    const std::string bytes = "bytes of " + file.path;
    auto progress = std::make_shared<Progress>(static_cast<std::int64_t>(bytes.size()));
    auto download = std::make_shared<TrovDownload>(progress, [] {});
    std::filesystem::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << bytes;
    progress->setCompletedUnitCount(static_cast<std::int64_t>(bytes.size()));
    download->finish();
    return download;
  }

 private:
  std::mutex mutex_;
  std::map<std::int64_t, std::string> names_;
};

// An extension over a fake trov with its shared container, log, clipboard,
// upload slots and skipping time all the test's own. Connected at level 5
// (a fresh level.json) unless the test says otherwise.
struct FinderRig {
  // First, because the group path is built from it, and so the directory is removed only after the
  // other members are gone.
  TempDir dir;
  std::filesystem::path group = dir.path() / "group";
  std::shared_ptr<ServingTrov> trov = std::make_shared<ServingTrov>(1);
  SkippingTime time;
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<AsyncSemaphore> slots = std::make_shared<AsyncSemaphore>(4);

  // How the extension built its service client.
  struct Built {
    std::string baseURL;
    std::optional<std::string> token;
    std::string via;
  };
  // Empty until the extension first asks for a client, so a test can tell whether it did; a later
  // request overwrites it.
  std::optional<Built> built;

  static constexpr const char* token = "device-token-7f3a";

  // Both files are in place before any start(). The level carries the rig's own time, which makes
  // it fresh by the clock the extension is given.
  FinderRig() {
    connect();
    SharedLevelStore::write({5, false, time.now()}, group);
  }

  static SharedConnection connection(std::int64_t level = 5) {
    SharedConnection c;
    c.server = "https://trov.example";
    c.token = token;
    c.clientName = "Example Films";
    c.rootID = 1;
    c.level = level;
    return c;
  }
  void connect(const SharedConnection& c = connection()) { SharedStore::write(c, group); }

  // The same object serves as clock and sleeper, so waiting and reading the time stay in step.
  // These are plain pointers, and makeAPI captures this.
  TrovFinderExtension::Ports ports() {
    TrovFinderExtension::Ports p;
    p.clock = &time;
    p.sleeper = &time;
    p.group = group;
    p.folders = Folders::under(dir.path() / "home");
    p.log = log;
    p.clipboard = clipboard;
    // Records the arguments, then returns the same fake for every request. The token is fetched at
    // once, so built holds the one valid at that moment.
    p.makeAPI = [this](const std::string& baseURL,
                       std::function<std::optional<std::string>()> tokenOf,
                       std::shared_ptr<LANRouter>, const std::string& via) {
      built = Built{baseURL, tokenOf(), via};
      return trov;
    };
    p.uploadSlots = slots;
    return p;
  }
  // Each call makes a new extension over the same group folder, trov and log, which also allows a
  // test to start a second one on what the first left behind.
  std::unique_ptr<TrovFinderExtension> start() {
    return std::make_unique<TrovFinderExtension>(FileProviderDomain{"trov", "Trov"}, ports());
  }

  std::filesystem::path local(const std::string& name, const std::string& bytes) {
    return dir.write("local/" + name, bytes);
  }

  // extensions.log, each line without its time stamp.
  std::vector<std::string> notes() const {
    // A missing log file gives an empty list, as the stream fails and the loop never runs. Lines
    // without the "[finder] " mark are skipped; the mark is 9 characters long, so the text starts
    // at at + 9.
    std::vector<std::string> out;
    std::ifstream in(*ExtensionLog::path(group));
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find("[finder] "); at != std::string::npos)
        out.push_back(line.substr(at + 9));
    return out;
  }
  std::vector<SyncOp> sync() const { return SharedSync::read(group, time.now()); }
  std::vector<ActivityEntry> activity() const { return SharedActivity::read(group); }

  static FileProviderItemIdentifier id(std::int64_t trovID) {
    return FileProviderItemIdentifier(std::to_string(trovID));
  }
  // Casting to a reference throws std::bad_cast for another item type instead of giving null. The
  // result is valid only while the item pointer keeps its object alive.
  static const TrovProviderItem& trovItem(const FileProviderItemPtr& item) {
    return dynamic_cast<const TrovProviderItem&>(*item);
  }
  static BasicFileProviderItem itemTemplate(const std::string& name,
                                            FileProviderItemIdentifier parent, ContentType type) {
    // Only name, parent and type are set; the other fields keep their defaults.
    BasicFileProviderItem t;
    t.name = name;
    t.parent = std::move(parent);
    t.type = std::move(type);
    return t;
  }
  static BasicFileProviderItem folderTemplate(const std::string& name,
                                              FileProviderItemIdentifier parent) {
    return itemTemplate(name, std::move(parent), ContentType::folder());
  }
  static BasicFileProviderItem fileTemplate(const std::string& name,
                                            FileProviderItemIdentifier parent) {
    return itemTemplate(name, std::move(parent), ContentType::data());
  }

  // Whether extensions.log, or the log, holds the line.
  bool noted(const std::string& line) const {
    // The whole text after the mark must match, not a part of it.
    const auto all = notes();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool logged(const std::string& line) const {
    // Compares complete messages too, but from the in-memory log, which is separate from the file
    // that noted() reads.
    const auto all = log->messages();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

}  // namespace trov::test
