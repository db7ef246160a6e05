#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Support/UnsupportedTrovAPI.hpp"

namespace trov::test {

// An in-memory trov for the upload calls (begin, chunks, finish, status,
// cancel), with faults a test scripts call by call. Every other operation
// fails with notConnected, as UnsupportedTrovAPI's. Safe from any thread.
class FakeTrovAPI : public UnsupportedTrovAPI {
 public:
  // `other` stands for the calls a subclass adds.
  enum class Op { begin, putChunk, finish, status, cancel, other };

  struct Upload {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    std::set<std::int64_t> have;
    std::map<std::int64_t, std::string> sent;  // chunk → the bytes it carried last
    int sentFromMemory = 0;                    // chunks sent from bytes the caller held
    bool replace = false;
    bool finished = false;
    int polls = 0;
  };

  // The chunk size the service chooses for new uploads.
  void setChunkSize(std::int64_t bytes);
  // What new uploads' ids begin with ("U"): "U1", "U2", ….
  void setUploadIDPrefix(std::string prefix);
  // Polls answered "checking" before the answer comes.
  void setChecksBeforeDone(int polls);
  // The status the service settles on; "done" when not set.
  void setFinalStatus(std::optional<UploadStatus> status);
  // The next `times` calls of `op` fail with `error` before doing anything.
  void failNext(Op op, const std::exception_ptr& error, int times = 1);
  void failNext(Op op, const TrovAPIError& error, int times = 1) {
    failNext(op, std::make_exception_ptr(error), times);
  }
  // Runs at the start of every call (after the stop check) with the call's
  // line; may block on the stop token or throw.
  void setHook(std::function<void(const std::string& call, std::stop_token)> hook);

  // What the trov already holds: path → hash.
  void putFile(const std::string& path, const std::string& sha256);
  // A different file sits at the path until a begin asks to replace it.
  void conflictAt(const std::string& path);
  // Nothing is at the path any more (undoes putFile and conflictAt).
  void removeFile(const std::string& path);
  // The service forgets the upload: chunks, finish and status answer gone.
  void forget(const std::string& uploadID);
  // The next `times` finishes are answered but lost, as by a restart of the
  // service: the upload stays open. Status answers "open" until a finish.
  void loseFinishes(int times);

  // "begin <path>[ replace][ ingest <id> <source>]", "put <id> <index>",
  // "finish <id>", "status <id>", "cancel <id>", in the order they arrived
  // (a failed call is listed too).
  std::vector<std::string> calls() const;
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  std::optional<std::string> fileAt(const std::string& path) const;
  std::optional<Upload> upload(const std::string& uploadID) const;
  // Limiters passed with each chunk try, in order (null when unpaced).
  std::vector<TokenBucket*> limiters() const;

  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::stop_token stop) override;
  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::optional<std::int64_t> ingestID,
                    const std::optional<std::string>& source, std::stop_token stop) override;
  void putChunk(const std::string& uploadID, std::int64_t index, const std::filesystem::path& file,
                std::int64_t offset, std::int64_t length, TokenBucket* limiter,
                const ChunkProgress& progress, std::stop_token stop) override;
  void putChunk(const std::string& uploadID, std::int64_t index, const std::filesystem::path& file,
                std::int64_t offset, std::span<const std::byte> bytes, TokenBucket* limiter,
                const ChunkProgress& progress, std::stop_token stop) override;
  std::string finish(const std::string& uploadID, std::stop_token stop) override;
  UploadStatus status(const std::string& uploadID, std::stop_token stop) override;
  void cancel(const std::string& uploadID, std::stop_token stop) override;

 protected:
  // Records the call, runs the hook and any scripted failure; throws
  // Cancelled when the stop has fired.
  void enter(Op op, const std::string& line, std::stop_token stop);

 private:
  Upload& knownUpload(const std::string& uploadID);
  // Records the chunk's limiter and call; then `bytes` gives what it carries.
  void landChunk(const std::string& uploadID, std::int64_t index, TokenBucket* limiter,
                 const ChunkProgress& progress, std::stop_token stop,
                 const std::function<std::string()>& bytes, bool fromMemory);

  mutable std::mutex mutex_;
  std::int64_t chunkSize_ = 4;
  int checksBeforeDone_ = 0;
  int finishesToLose_ = 0;
  std::optional<UploadStatus> finalStatus_;
  std::map<Op, std::deque<std::exception_ptr>> failures_;
  std::function<void(const std::string&, std::stop_token)> hook_;
  std::map<std::string, std::string> files_;
  std::set<std::string> conflicts_;
  std::map<std::string, Upload> uploads_;
  std::set<std::string> forgotten_;
  std::vector<std::string> calls_;
  std::vector<TokenBucket*> limiters_;
  int nextUpload_ = 1;
  std::string uploadPrefix_ = "U";
};

}  // namespace trov::test
