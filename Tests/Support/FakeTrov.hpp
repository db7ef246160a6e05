#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/FakeTrovAPI.hpp"

namespace trov::test {

// An in-memory trov with folders and files, on top of FakeTrovAPI's
// uploads: item lookups, children pages (with pages sent ahead), a
// scripted change feed, folder creation, rename, move, the bin, shares and
// the job book. A landed upload becomes a file of the tree. Calls are
// recorded in calls() beside the upload calls, e.g. "item 7",
// "item path A/b", "child 1 a.txt", "children 1 <cursor> 500 ahead",
// "changes 1 <since|none> 500", "createFolder A/B", "rename A/a -> b",
// "move A/a -> B", "bin A/a", "binned A/a", "createShare A/a",
// "findJobs q", "fileAgainstJob 7 A/a", "whoami". Safe from any thread.
class FakeTrov : public FakeTrovAPI {
 public:
  // The root folder has `rootID` and the empty path.
  explicit FakeTrov(std::int64_t rootID = 1);

  std::int64_t rootID() const { return rootID_; }
  // Missing parent folders are made too.
  TrovItem addFolder(const std::string& path);
  TrovItem addFile(const std::string& path, const std::string& bytes);
  std::optional<TrovItem> at(const std::string& path) const;
  std::optional<TrovItem> byID(std::int64_t id) const;
  std::vector<TrovItem> all() const;

  // The next `times` calls whose line starts with `call` + " " (or is
  // exactly `call`) fail with `error`, after being recorded.
  void failCall(const std::string& call, const std::exception_ptr& error, int times = 1);
  void failCall(const std::string& call, const TrovAPIError& error, int times = 1) {
    failCall(call, std::make_exception_ptr(error), times);
  }

  // Without the child route, child lookups answer noRoute.
  void setChildRoute(bool on);
  // createFolder answers this path instead of the one asked for (and makes
  // the folder there).
  void answerFolderAt(const std::string& asked, const std::string& answered);
  // What the bin holds for a path.
  void putInBin(const std::string& path, BinnedItem item);
  void setWhoAmI(WhoAmI who);
  void setJobs(std::vector<TrovJob> jobs);
  // Change pages answered in order; once none is left, an empty page with
  // the cursor "c0".
  void queueChanges(TrovChanges page);
  void setShareExpiry(std::optional<std::string> expires);

  std::vector<ShareRequest> shares() const;

  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::optional<std::int64_t> ingestID,
                    const std::optional<std::string>& source, std::stop_token stop) override;
  using FakeTrovAPI::begin;
  UploadStatus status(const std::string& uploadID, std::stop_token stop) override;

  WhoAmI whoami(std::stop_token stop) override;
  TrovShare createShare(const ShareRequest& request, std::stop_token stop) override;
  using TrovAPI::createShare;
  std::vector<TrovJob> findJobs(const std::string& query, std::stop_token stop) override;
  std::int64_t fileAgainstJob(const std::vector<std::string>& paths, std::int64_t jobID,
                              std::stop_token stop) override;
  std::string createFolder(const std::string& path, std::stop_token stop) override;
  TrovItem item(std::int64_t id, std::stop_token stop) override;
  TrovItem item(const std::string& path, std::stop_token stop) override;
  std::optional<BinnedItem> binned(const std::string& path, std::stop_token stop) override;
  ChildAnswer child(std::int64_t parent, const std::string& name, std::stop_token stop) override;
  TrovPage children(std::int64_t folder, const std::string& cursor, std::int64_t limit, bool ahead,
                    std::stop_token stop) override;
  using TrovAPI::children;
  TrovChanges changes(std::int64_t under, const std::optional<std::string>& since,
                      std::int64_t limit, std::stop_token stop) override;
  std::string rename(const std::string& path, const std::string& to, std::stop_token stop) override;
  std::string move(const std::string& path, const std::string& toFolder,
                   std::stop_token stop) override;
  std::string bin(const std::string& path, std::stop_token stop) override;

 private:
  void call(const std::string& line, std::stop_token stop);
  TrovItem* findLocked(const std::string& path);
  TrovItem& ensureFolderLocked(const std::string& path);
  TrovItem& putLocked(const std::string& path, bool isDir);
  bool nameUsedLocked(std::int64_t parent, const std::string& name) const;
  void repathLocked(std::int64_t id, const std::string& newPath);
  TrovPage pageLocked(std::int64_t folder, std::size_t from, std::int64_t limit) const;

  const std::int64_t rootID_;
  mutable std::mutex treeMutex_;
  std::map<std::int64_t, TrovItem> items_;
  std::int64_t nextID_ = 100;
  std::map<std::string, std::deque<std::exception_ptr>> callFailures_;
  bool childRoute_ = true;
  std::map<std::string, std::string> folderAnswers_;
  std::map<std::string, BinnedItem> bin_;
  WhoAmI who_{};
  std::vector<TrovJob> jobs_;
  std::deque<TrovChanges> changePages_;
  std::optional<std::string> shareExpiry_;
  std::vector<ShareRequest> shares_;
};

}  // namespace trov::test
