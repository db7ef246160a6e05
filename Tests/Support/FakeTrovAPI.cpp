/*
 * Plays the service side of an upload in memory: begin hands out or resumes an id, chunks are
 * stored under it, finish marks it finished, and polling status leads to the final answer, where
 * "done" records the file's hash. Each of these calls first goes through enter(), which records it
 * and applies the stop, the hook and scripted failures. All state is guarded by mutex_, which is
 * not recursive, so enter() and the hook run with it released.
 */
#include "Support/FakeTrovAPI.hpp"

#include <fstream>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Service/DeviceSignInAnswers.hpp"

namespace trov::test {

// Read at each begin, so a resumed upload is told the size set at that time.
void FakeTrovAPI::setChunkSize(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  chunkSize_ = bytes;
}

// The number goes on counting across prefixes: after "U1", a change to "V" gives "V2".
void FakeTrovAPI::setUploadIDPrefix(std::string prefix) {
  std::lock_guard lock(mutex_);
  uploadPrefix_ = std::move(prefix);
}

void FakeTrovAPI::setChecksBeforeDone(int polls) {
  std::lock_guard lock(mutex_);
  checksBeforeDone_ = polls;
}

void FakeTrovAPI::setFinalStatus(std::optional<UploadStatus> status) {
  std::lock_guard lock(mutex_);
  finalStatus_ = std::move(status);
}

// Errors wait in a queue for each operation and are used up one per call, in the order added.
void FakeTrovAPI::failNext(Op op, const std::exception_ptr& error, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) failures_[op].push_back(error);
}

void FakeTrovAPI::setHook(std::function<void(const std::string&, std::stop_token)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeTrovAPI::putFile(const std::string& path, const std::string& sha256) {
  std::lock_guard lock(mutex_);
  files_[path] = sha256;
}

// The mark stays until removeFile; a begin with replace passes it without clearing it. putFile
// alone does not make other content a conflict.
void FakeTrovAPI::conflictAt(const std::string& path) {
  std::lock_guard lock(mutex_);
  conflicts_.insert(path);
}

void FakeTrovAPI::removeFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
  conflicts_.erase(path);
}

// The record itself is kept, so upload() still shows what had landed, while begin no longer
// resumes it and gives a new id.
void FakeTrovAPI::forget(const std::string& uploadID) {
  std::lock_guard lock(mutex_);
  forgotten_.insert(uploadID);
}

std::vector<std::string> FakeTrovAPI::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeTrovAPI::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  // calls() takes the lock and returns a copy, so this method must not lock as well.
  for (auto& c : calls()) {
    // A plain text prefix: "put U1" also matches "put U10 0", so end it with a space to get one
    // upload.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

std::optional<std::string> FakeTrovAPI::fileAt(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeTrovAPI::Upload> FakeTrovAPI::upload(const std::string& uploadID) const {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(uploadID);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::vector<TokenBucket*> FakeTrovAPI::limiters() const {
  std::lock_guard lock(mutex_);
  return limiters_;
}

// Call it without holding mutex_. The call is listed before the stop check, so cancelled calls
// appear in calls() too.
void FakeTrovAPI::enter(Op op, const std::string& line, std::stop_token stop) {
  std::function<void(const std::string&, std::stop_token)> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    // Copied so it can run unlocked: a hook that blocks would otherwise hold up other threads, and
    // one that calls back in would deadlock.
    hook = hook_;
  }
  if (stop.stop_requested()) throw Cancelled();
  if (hook) hook(line, stop);
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    // Looked up after the hook, so a hook can script a failure for the very call it runs in. If
    // the stop or the hook throws, the queued error stays for the next call.
    auto& queue = failures_[op];
    if (!queue.empty()) {
      failure = queue.front();
      queue.pop_front();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The caller holds mutex_ and must keep it while using the reference.
FakeTrovAPI::Upload& FakeTrovAPI::knownUpload(const std::string& uploadID) {
  const auto it = uploads_.find(uploadID);
  if (it == uploads_.end() || forgotten_.count(uploadID)) throw TrovAPIError::uploadGone();
  return it->second;
}

BeginResult FakeTrovAPI::begin(const std::string& path, std::int64_t size,
                               const std::string& sha256, double mtime, bool replace,
                               std::stop_token stop) {
  // A virtual call, so a subclass that overrides the longer begin gets these calls too.
  return begin(path, size, sha256, mtime, replace, std::nullopt, std::nullopt, stop);
}

BeginResult FakeTrovAPI::begin(const std::string& path, std::int64_t size,
                               const std::string& sha256, double, bool replace,
                               std::optional<std::int64_t> ingestID,
                               const std::optional<std::string>& source, std::stop_token stop) {
  std::string line = "begin " + path + (replace ? " replace" : "");
  if (ingestID) line += " ingest " + std::to_string(*ingestID) + " " + source.value_or("");
  enter(Op::begin, line, stop);
  std::lock_guard lock(mutex_);
  // Comes before the conflict check, so the same content at a marked path is answered as existing,
  // with or without replace.
  if (const auto it = files_.find(path); it != files_.end() && it->second == sha256) {
    return {BeginResult::Exists{}};
  }
  // One more than the offered size, so the file reported there differs from it in size.
  if (conflicts_.count(path) && !replace) return {BeginResult::Conflict{size + 1, 1.0}};
  // An open upload of the same content resumes with what it holds.
  for (auto& [id, upload] : uploads_) {
    if (upload.path == path && upload.sha256 == sha256 && !upload.finished &&
        !forgotten_.count(id)) {
      // If chunks 0 and 2 have landed, the answer lists 0 and 2 and the caller can send just the
      // rest.
      return {BeginResult::Start{id, chunkSize_, {upload.have.begin(), upload.have.end()}}};
    }
  }
  const std::string id = uploadPrefix_ + std::to_string(nextUpload_++);
  Upload& upload = uploads_[id];
  upload.path = path;
  upload.size = size;
  upload.sha256 = sha256;
  upload.replace = replace;
  return {BeginResult::Start{id, chunkSize_, {}}};
}

void FakeTrovAPI::landChunk(const std::string& uploadID, std::int64_t index, TokenBucket* limiter,
                            const ChunkProgress& progress, std::stop_token stop,
                            const std::function<std::string()>& bytes, bool fromMemory) {
  {
    std::lock_guard lock(mutex_);
    // Noted before enter(), so a try that fails or is cancelled has its limiter listed too. The
    // limiter is not used to slow anything down.
    limiters_.push_back(limiter);
  }
  enter(Op::putChunk, "put " + uploadID + " " + std::to_string(index), stop);
  // Runs after enter(), so a scripted failure comes before the file is read, and without the lock,
  // as do the progress calls.
  std::string carried = bytes();
  // Reports the whole chunk in one step, before the upload is looked up; a forgotten upload
  // therefore shows progress and then fails as gone.
  if (progress) progress(static_cast<std::int64_t>(carried.size()));
  std::lock_guard lock(mutex_);
  Upload& upload = knownUpload(uploadID);
  upload.have.insert(index);
  // Sending an index again replaces its bytes and leaves one entry in `have`, but sentFromMemory
  // counts each send.
  upload.sent[index] = std::move(carried);
  if (fromMemory) ++upload.sentFromMemory;
}

void FakeTrovAPI::putChunk(const std::string& uploadID, std::int64_t index,
                           const std::filesystem::path& file, std::int64_t offset,
                           std::int64_t length, TokenBucket* limiter, const ChunkProgress& progress,
                           std::stop_token stop) {
  landChunk(
      uploadID, index, limiter, progress, stop,
      [&] {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw TrovAPIError::transport("Could not open " + file.filename().string() + ".");
        std::string bytes(static_cast<std::size_t>(length), '\0');
        in.seekg(offset);
        // With a 6-byte file, offset 4 and length 4 find only 2 bytes and throw, so no part of the
        // chunk lands.
        if (!in.read(bytes.data(), length)) {
          throw TrovAPIError::transport(file.filename().string() +
                                        " is shorter than it was. Was it changed?");
        }
        return bytes;
      },
      false);
}

void FakeTrovAPI::putChunk(const std::string& uploadID, std::int64_t index,
                           const std::filesystem::path&, std::int64_t,
                           std::span<const std::byte> bytes, TokenBucket* limiter,
                           const ChunkProgress& progress, std::stop_token stop) {
  landChunk(
      uploadID, index, limiter, progress, stop,
      [&] { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }, true);
}

// Sets the count rather than adding to it; it is shared by all uploads.
void FakeTrovAPI::loseFinishes(int times) {
  std::lock_guard lock(mutex_);
  finishesToLose_ = times;
}

std::string FakeTrovAPI::finish(const std::string& uploadID, std::stop_token stop) {
  enter(Op::finish, "finish " + uploadID, stop);
  std::lock_guard lock(mutex_);
  Upload& upload = knownUpload(uploadID);
  // Checked after knownUpload, so a finish for an unknown id does not use up a loss. The answer is
  // the same either way; only status shows that the upload is still open.
  if (finishesToLose_ > 0) {
    --finishesToLose_;
    return "";
  }
  upload.finished = true;
  return "";
}

UploadStatus FakeTrovAPI::status(const std::string& uploadID, std::stop_token stop) {
  enter(Op::status, "status " + uploadID, stop);
  std::lock_guard lock(mutex_);
  Upload& upload = knownUpload(uploadID);
  if (!upload.finished) return UploadStatus{.state = UploadStatus::State::open};
  // Counts polls per upload, and only once it is finished. With checksBeforeDone_ at 2, the first
  // two polls answer "checking" and the third settles.
  if (upload.polls++ < checksBeforeDone_)
    return UploadStatus{.state = UploadStatus::State::checking};
  const UploadStatus settled =
      finalStatus_.value_or(UploadStatus{.state = UploadStatus::State::done});
  // Another final status leaves the path's entry as it was, so a begin with the same content is
  // not answered as existing on account of this upload.
  if (settled.state == UploadStatus::State::done) files_[upload.path] = upload.sha256;
  return settled;
}

// Only recorded: the upload stays open, and a later begin with the same path and hash resumes it.
void FakeTrovAPI::cancel(const std::string& uploadID, std::stop_token stop) {
  enter(Op::cancel, "cancel " + uploadID, stop);
}

}  // namespace trov::test
