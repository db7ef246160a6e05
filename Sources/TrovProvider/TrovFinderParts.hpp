#pragma once

// What the callbacks of TrovFinderExtension share. Set once at start; only
// the two level boxes change afterwards.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/FileProvider/FileProviderExtension.hpp"
#include "Platform/Logger.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"
#include "TrovProvider/ItemIdentity.hpp"
#include "TrovProvider/PageCache.hpp"
#include "TrovProvider/Patience.hpp"
#include "TrovProvider/Reimport.hpp"
#include "TrovProvider/SyncTracker.hpp"
#include "TrovProvider/TrovEnumerator.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"
#include "TrovProvider/TrovWriter.hpp"

namespace trov {

// One integer read and written whole under its own lock.
class LevelBox {
 public:
  int get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(int value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  int value_ = 0;
};

struct TrovFinderParts {
  using Ports = TrovFinderExtension::Ports;

  static constexpr std::string_view changeAccess =
      "Changing files in this trov needs Change access. Ask an Admin where you work.";

  FileProviderDomain domain;
  Logger log;
  std::optional<SharedConnection> connection;
  std::shared_ptr<TrovAPI> api;  // none without a usable connection
  ItemIdentity identity{0};
  std::optional<TrovWriter> writer;  // exactly when there is an api
  std::shared_ptr<LevelBox> levelBox = std::make_shared<LevelBox>();
  std::shared_ptr<LevelBox> jobNumbersBox = std::make_shared<LevelBox>();  // 1 yes, 0 no
  std::shared_ptr<PageCache> pages = std::make_shared<PageCache>(600);
  std::shared_ptr<BinnedEcho> binnedEcho = std::make_shared<BinnedEcho>(500);
  Ports ports;
  std::unique_ptr<TransferLog> extensionsLog;  // Logs/extensions.log; none without a container
  SyncTracker tracker;

  TrovFinderParts(FileProviderDomain domain, Ports ports);

  Date now() const { return ports.clock->now(); }

  // A sentence for extensions.log, as "finder".
  void note(std::string_view sentence) const;
  // The same sentence to the log (arguments public) and to extensions.log.
  template <class... Args>
  void say(std::string_view format, const Args&... args) const {
    log.info(format, publicArg(args)...);
    note(Logger::compose(format, {publicArg(args)...}));
  }

  // -1000 without user info when there is no service client.
  std::shared_ptr<TrovAPI> needAPI() const;
  // needAPI's error without a writer; -1000 with the Change-access sentence
  // below level 4.
  const TrovWriter& needWriter() const;

  // The file manager's item for a service item, with the level and the job
  // numbers as the boxes hold them now.
  FileProviderItemPtr item(const TrovItem& trov) const;
  std::string clientName() const;
  // 0 without a file, or when its size cannot be read.
  static std::int64_t fileSize(const std::optional<std::filesystem::path>& file);
  // The parent folder of a create; puts back a folder a re-import left in
  // the bin.
  TrovItem folderForCreate(std::int64_t parentID, TrovAPI& api, std::stop_token stop) const;
  std::filesystem::path temporaryDirectory() const;
  // Read afresh from connection.json.
  TrovEnumerator::Shown shownFolders() const;

  template <class Operation>
  auto patiently(Operation&& operation, std::stop_token stop) const {
    return Patience::run(std::forward<Operation>(operation), stop, *ports.sleeper);
  }

  // Runs one write as a sync operation (SyncTracker).
  template <class Body>
  auto tracked(const SyncOp& op, const std::shared_ptr<Progress>& progress, Body&& body) const {
    return tracker.tracked(op, progress, std::forward<Body>(body));
  }
};

// Texts shared by the callbacks.
namespace finder {

// The non-empty components of a path but the last, joined by "/".
std::string folderOf(std::string_view path);
// The last non-empty component of a path; empty for none.
std::string lastComponent(std::string_view path);
// Every "%" doubled, so a name can stand in a "%d" text.
std::string doublePercent(std::string_view text);
// `name` under the folder's path: the name alone at the top of the trov.
std::string pathUnder(const TrovItem& folder, const std::string& name);
// A new activity line: a fresh id, `at`, text and kind; the rest empty.
ActivityEntry activity(Date at, std::string text, std::string kind);
// An item's identifier as the log says it: "the top of the trov", "what
// the file manager holds", "the bin", or "item 123".
std::string called(const FileProviderItemIdentifier& identifier);
// Runs `work`, turning whatever it throws into the error the file manager gets.
template <class Work>
std::optional<ProviderError> failureOf(Work&& work) {
  try {
    work();
    return std::nullopt;
  } catch (...) {
    return providerError(std::current_exception());
  }
}

}  // namespace finder

}  // namespace trov
