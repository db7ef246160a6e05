// Uploads: begin, chunks, finish, the check that lands the file, status
// and cancel.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <system_error>

#include "CheckPool.hpp"
#include "Database.hpp"
#include "Platform/TimingMarks.hpp"
#include "ServiceStore.hpp"
#include "StoreInternals.hpp"
#include "SyncedFile.hpp"

namespace fs = std::filesystem;

namespace trov::service {

using namespace detail;

namespace {

// uploadIn reads these columns by position, 0 to 12, so a column added, dropped or moved here
// needs the same change there.
constexpr const char* kUploadColumns =
    "id, path, size, sha256, mtime, replace, ingest_id, source, chunk_size, state, error, "
    "chunk_base, existing_id";

// Reads a file through SHA-256, copying it to `out` when one is given.
// Empty when it could not be read whole, or not copied whole (then `out`
// says why).
std::optional<std::int64_t> hashFile(const fs::path& file, Sha256& sha, SyncedFile* out) {
  // The descriptor closes itself on each of the returns below.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<char> buffer(1 << 20);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    if (out && !out->write(buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
    // The total counts what was really read, so the caller can compare it with the size the client
    // declared.
    total += n;
  }
  return total;
}

}  // namespace

// Works on the caller's connection, so a caller inside a write sees the upload as it stands in
// that write and can decide and change it in one step. Empty means there is no such upload.
std::optional<Upload> ServiceStore::uploadIn(Connection& c, const std::string& uploadId) {
  auto row =
      c.query(std::string("SELECT ") + kUploadColumns + " FROM uploads WHERE id = ?1", uploadId);
  if (!row.step()) return std::nullopt;
  Upload u;
  u.id = row.text(0);
  u.path = row.text(1);
  u.size = row.integer(2);
  u.sha256 = row.text(3);
  u.mtime = row.real(4);
  u.replace = row.integer(5) != 0;
  u.ingestId = row.optionalInteger(6);
  u.source = row.optionalText(7);
  u.chunkSize = row.integer(8);
  u.state = row.text(9);
  u.error = row.text(10);
  u.chunkBase = row.optionalText(11);
  u.existingId = row.optionalInteger(12);
  return u;
}

// Ascending order matters: finishUpload walks this list beside the expected indexes to find the
// gaps.
std::vector<std::int64_t> ServiceStore::chunksHeld(Connection& c, const std::string& uploadId) {
  std::vector<std::int64_t> held;
  auto rows = c.query("SELECT idx FROM chunks WHERE upload_id = ?1 ORDER BY idx", uploadId);
  while (rows.step()) held.push_back(rows.integer(0));
  return held;
}

std::optional<Upload> ServiceStore::upload(const std::string& uploadId) const {
  return db_->read([&](Connection& c) { return uploadIn(c, uploadId); });
}

Json ServiceStore::beginUpload(const BeginRequest& request,
                               const std::optional<std::string>& chunkBase, int& status,
                               std::int64_t level) {
  TrovPath path = requirePath(request.path);
  if (path.isTop()) throw ServiceError(400, "Name the file to upload.");
  if (request.size < 0) throw ServiceError(400, "The size cannot be negative.");
  if (!isSha256Hex(request.sha256))
    throw ServiceError(400, "The sha256 must be 64 lower-case hexadecimal digits.");
  // NaN and the infinities are refused here because the check later turns the mtime into whole
  // seconds and nanoseconds for the file system, which neither could give.
  if (!std::isfinite(request.mtime)) throw ServiceError(400, "The mtime must be a number.");
  // The refusals and the upload's record share one write, so what the checks found still holds
  // when the record is made. An exception thrown inside leaves the request refused.
  return db_->write([&](Connection& c) {
    requireWritable(c, path, level);
    TrovPath at;
    // Builds each ancestor from the top down: for a/b/c.mov it looks at a, then a/b. One that does
    // not exist yet is fine, since landing makes the missing folders; only a file in a folder's
    // place stops the upload.
    for (const auto& part : path.parent().components()) {
      at = at.child(part);
      auto ancestor = itemAt(c, at);
      if (ancestor && !ancestor->isDir)
        throw ServiceError(409, conflictBody("A file is in the way: " + at.text()));
    }
    std::optional<std::int64_t> existingId;
    std::int64_t replacing = 0;
    if (auto existing = itemAt(c, path)) {
      if (existing->isDir) throw ServiceError(409, conflictBody("A folder has this name."));
      // The same bytes are already there, so no upload is made and the client has nothing to send.
      // This comes before the replace test, so sending an identical file again succeeds without
      // asking to replace it.
      if (existing->sha256 == request.sha256 && existing->size == request.size) {
        status = 200;
        return Json{{"exists", true}};
      }
      if (!request.replace) {
        Json body = conflictBody("A different file has this name.");
        body["size"] = existing->size;
        body["mtime"] = existing->mtime;
        throw ServiceError(409, body);
      }
      // Remembered so that landing can tell the file the client agreed to replace from another one
      // that appeared at the path since.
      existingId = existing->id;
      // Handed to requireRoom with the new size, as the replaced file's bytes need not be counted
      // beside the new ones.
      replacing = existing->size;
    }
    requireGoodNewNames(c, path);
    requireRoom(c, request.size, replacing);
    std::string id;
    std::int64_t chunkSize = options_.chunkSize;
    {
      // An open upload of the same path, hash and size is taken up again instead of starting a
      // second one, so an interrupted client sends only the chunks not listed in "have".
      auto open = c.query(
          "SELECT id, chunk_size FROM uploads WHERE state = 'open' AND path = ?1 AND sha256 = ?2 "
          "AND size = ?3 LIMIT 1",
          path.text(), request.sha256, request.size);
      if (open.step()) {
        id = open.text(0);
        // A resumed upload keeps the chunk size it began with, even if the option has changed,
        // because the chunks already held lie at offsets worked out from it.
        chunkSize = open.integer(1);
      }
    }
    std::optional<std::string> base;
    if (id.empty()) {
      id = newHexId(16);
      c.run(
          "INSERT INTO uploads(id, path, size, sha256, mtime, replace, chunk_size, state) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'open')",
          id, path.text(), request.size, request.sha256, request.mtime, request.replace, chunkSize);
    }
    if (chunkBase) base = *chunkBase + id;
    // Runs for new and resumed uploads alike. For a new one it fills the columns the insert left
    // out; for a resumed one the latest request wins, so a chunk base from an earlier begin is
    // cleared when this one gives none.
    c.run(
        "UPDATE uploads SET mtime = ?1, replace = ?2, ingest_id = ?3, source = ?4, "
        "existing_id = ?5, chunk_base = ?6 WHERE id = ?7",
        request.mtime, request.replace, request.ingestId, request.source, existingId, base, id);
    status = 200;
    Json answer = {{"upload_id", id}, {"chunk_size", chunkSize}, {"have", chunksHeld(c, id)}};
    if (base) answer["chunk_url"] = *base;
    return answer;
  });
}

ServiceStore::ChunkSlot ServiceStore::chunkSlot(const std::string& uploadId, std::int64_t index) {
  // Counted before the state is read: a check beginning meanwhile either
  // waits for this chunk or this finds the upload no longer open.
  auto writing = startWriting(uploadId);
  auto upload = db_->read([&](Connection& c) { return uploadIn(c, uploadId); });
  if (!upload) throw ServiceError(404, "The trov does not know this upload.");
  if (upload->state != "open") throw ServiceError(409, "This upload is already finished.");
  if (index < 0 || index >= upload->chunkCount())
    throw ServiceError(400, "This upload has no chunk " + std::to_string(index) + ".");
  fs::create_directories(chunkFolder(uploadId));
  // With chunks of 8 MiB a file of 20 MiB has three: chunk 2 starts at 16 MiB and is 4 MiB long.
  // The guard moves into the slot, so the caller must keep the slot until its bytes are written.
  return ChunkSlot{bytesFile(uploadId), index * upload->chunkSize, upload->chunkLength(index),
                   std::move(writing)};
}

std::shared_ptr<void> ServiceStore::startWriting(const std::string& uploadId) {
  std::lock_guard lock(writersMutex_);
  // Testing the seal and raising the count under one lock leaves no gap in which a check could
  // begin between the two.
  if (sealed_.contains(uploadId)) throw ServiceError(409, "This upload is already finished.");
  ++writers_[uploadId];
  // A shared_ptr runs its deleter even when it holds a null pointer, so this serves as a guard
  // that owns no object. It captures the store, which must therefore outlive every slot.
  return std::shared_ptr<void>(nullptr, [this, uploadId](void*) {
    std::lock_guard lock(writersMutex_);
    // The entry is erased at zero because seal takes the presence of a key, not its count, to mean
    // that chunks are still being written.
    if (--writers_[uploadId] == 0) writers_.erase(uploadId);
    writersGone_.notify_all();
  });
}

std::shared_ptr<void> ServiceStore::seal(const std::string& uploadId) {
  std::unique_lock lock(writersMutex_);
  // The seal is set before the wait, so no new writer can start and the wait is only for those
  // already counted.
  sealed_.insert(uploadId);
  writersGone_.wait(lock, [&] { return !writers_.contains(uploadId); });
  return std::shared_ptr<void>(nullptr, [this, uploadId](void*) {
    std::lock_guard lock(writersMutex_);
    sealed_.erase(uploadId);
  });
}

// The chunk's bytes are synced (by the caller) before the record says the
// chunk is held; the folder is synced too, as the first chunk made the file.
void ServiceStore::commitChunk(const std::string& uploadId, std::int64_t index,
                               const ChunkSlot& slot) {
  // An upload forgotten or dropped meanwhile took its folder with it: that
  // is answered as the upload no longer open, not as a failure to keep.
  std::error_code unsynced;
  try {
    syncFolder(slot.file.parent_path());
  } catch (const std::system_error& e) {
    unsynced = e.code();
  }
  // The state is read again because the upload may have been finished or cancelled while the chunk
  // was being written. That answer comes before the sync failure, which only matters for an upload
  // still open.
  db_->write([&](Connection& c) {
    auto upload = uploadIn(c, uploadId);
    if (!upload || upload->state != "open")
      throw ServiceError(upload ? 409 : 404, "This upload is no longer open.");
    if (unsynced) throw std::system_error(unsynced, "cannot keep chunk " + std::to_string(index));
    // finishUpload compares the number of rows with the chunk count, so a chunk sent twice must
    // not add up to two; OR IGNORE passes over a row that breaks a uniqueness rule.
    c.run("INSERT OR IGNORE INTO chunks VALUES (?1, ?2)", uploadId, index);
  });
}

Json ServiceStore::finishUpload(const std::string& uploadId) {
  bool queued = db_->write([&](Connection& c) {
    auto upload = uploadIn(c, uploadId);
    if (!upload) throw ServiceError(404, "The trov does not know this upload.");
    if (upload->state != "open") return false;  // finishing twice changes nothing
    auto held = chunksHeld(c, uploadId);
    // An empty file has a chunk count of 0 and passes with no chunks sent.
    if (static_cast<std::int64_t>(held.size()) != upload->chunkCount()) {
      std::string missing;
      // Steps through the expected indexes and the held ones together. With five chunks and 0, 2
      // and 3 held, the message names "1, 4".
      for (std::int64_t i = 0, h = 0; i < upload->chunkCount(); ++i) {
        if (h < static_cast<std::int64_t>(held.size()) && held[h] == i) {
          ++h;
          continue;
        }
        missing += (missing.empty() ? "" : ", ") + std::to_string(i);
      }
      throw ServiceError(409, "Chunks are missing: " + missing + ".");
    }
    // Others may have filled the trov since the begin.
    auto existing = itemAt(c, *TrovPath::parse(upload->path));
    requireRoom(c, upload->size, existing && !existing->isDir ? existing->size : 0);
    // From this commit on, chunkSlot and commitChunk refuse the upload, so the set of chunks just
    // counted stays as it is.
    c.run("UPDATE uploads SET state = 'checking' WHERE id = ?1", uploadId);
    return true;
  });
  // Submitted only after the commit, since the check returns at once for an upload whose state is
  // not yet "checking".
  if (queued) checks_->submit(uploadId);
  return Json::object();
}

Json ServiceStore::uploadStatus(const std::string& uploadId) {
  // Reads the upload and its chunks in one go, so that the state and the held chunks belong
  // together.
  auto read = [&] {
    return db_->read([&](Connection& c) {
      auto upload = uploadIn(c, uploadId);
      return std::pair{upload, upload ? chunksHeld(c, uploadId) : std::vector<std::int64_t>{}};
    });
  };
  auto [upload, held] = read();
  if (upload && upload->state == "checking") {
    checks_->waitFor(uploadId, options_.statusWait);
    std::tie(upload, held) = read();
  }
  if (!upload) throw ServiceError(404, "The trov does not know this upload.");
  if (upload->state == "checking") {
    std::optional<std::string> unwritten;
    {
      std::lock_guard lock(unwrittenMutex_);
      if (auto it = unwritten_.find(uploadId); it != unwritten_.end()) unwritten = it->second;
    }
    // Each status request tries the write again. Once it succeeds the chunks' folder can go,
    // because the upload is no longer kept for another check; the second read then picks up the
    // recorded state.
    if (unwritten && recordFailure(uploadId, *unwritten)) {
      std::error_code ignored;
      fs::remove_all(chunkFolder(uploadId), ignored);
      std::tie(upload, held) = read();
      if (!upload) throw ServiceError(404, "The trov does not know this upload.");
    } else if (unwritten) {
      // As it reads once written: failed, its chunks no longer counted.
      upload->state = "failed";
      upload->error = *unwritten;
      held.clear();
    }
  }
  const Upload& u = *upload;
  std::int64_t received = 0;
  // Landing deletes the chunk rows, so a finished upload reports its full size instead of a sum
  // that would be 0. A failed one has no rows either and reports 0 received.
  if (u.state == "done") {
    received = u.size;
  } else {
    for (auto i : held) received += u.chunkLength(i);
  }
  Json answer = {{"state", u.state}, {"received", received}, {"total", u.size}};
  if (!u.error.empty()) answer["error"] = u.error;
  return answer;
}

void ServiceStore::cancelUpload(const std::string& uploadId) {
  if (!forgetUpload(uploadId)) throw ServiceError(404, "The trov does not know this upload.");
}

bool ServiceStore::forgetUpload(const std::string& uploadId) {
  // The record goes first and the bytes after it: a chunk or landing still under way then finds no
  // upload in the database and gives up.
  bool known = db_->write([&](Connection& c) {
    c.run("DELETE FROM uploads WHERE id = ?1", uploadId);
    if (c.changes() == 0) return false;
    c.run("DELETE FROM chunks WHERE upload_id = ?1", uploadId);
    return true;
  });
  if (!known) return false;
  {
    std::lock_guard lock(unwrittenMutex_);
    // Without this, a failure kept in memory would outlive the upload it belongs to.
    unwritten_.erase(uploadId);
  }
  std::error_code ignored;
  fs::remove_all(chunkFolder(uploadId), ignored);
  return true;
}

void ServiceStore::waitForChecks() {
  checks_->waitIdle();
}

// Hashes the upload's bytes (its chunks, each written at its place) and
// lands them, linked under a name of their own so that a stop before the
// landing's commit still finds them to check again; or fails the upload.
// Runs on the check pool.
void ServiceStore::check(const std::string& uploadId) {
  auto upload = this->upload(uploadId);
  // An upload cancelled while it waited in the queue ends here, before anything on disk is
  // touched.
  if (!upload || upload->state != "checking") return;
  // Held until the function returns, so no chunk can be written into these bytes while they are
  // hashed and landed.
  const auto sealed = seal(uploadId);
  timingMark("service: check begins");
  fs::path assembled = options_.dataFolder / "tmp" / (uploadId + ".assembling");
  std::error_code ignored;
  // A leftover from an interrupted check would make the link below fail, as link does not
  // overwrite an existing name.
  fs::remove(assembled, ignored);
  std::string failure;
  try {
    const fs::path bytes = bytesFile(uploadId);
    // An empty file never had a chunk to create its file of bytes, so one is made here for the
    // link below to find.
    if (upload->chunkCount() == 0) {
      fs::create_directories(bytes.parent_path());
      if (!SyncedFile(bytes).finish()) failure = "The trov could not write the file.";
    }
    Sha256 sha;
    std::optional<std::int64_t> total;
    // The link gives the same bytes a second name without copying them. The file is hashed under
    // that name, so a cancel that removes the chunks' folder meanwhile does not pull it away.
    if (failure.empty() && ::link(bytes.c_str(), assembled.c_str()) == 0) {
      total = hashFile(assembled, sha, nullptr);
    } else if (failure.empty() && errno == EXDEV) {
      // Bytes on a file system of their own are copied across.
      SyncedFile out(assembled);
      total = hashFile(bytes, sha, &out);
      if (!out.finish())
        failure =
            out.diskFull() ? std::string(trovFull().what()) : "The trov could not write the file.";
    } else if (failure.empty()) {
      failure = errno == ENOENT                 ? "The upload's bytes went missing."
                : SyncedFile::isDiskFull(errno) ? std::string(trovFull().what())
                                                : "The trov could not write the file.";
    }
    // Set only when no earlier step has named a cause, so the more exact message is kept. It also
    // ensures that the next line reads the total only when there is one.
    if (failure.empty() && !total) failure = "The upload's bytes could not be read.";
    if (failure.empty() && (*total != upload->size || sha.hexDigest() != upload->sha256))
      failure = "The file that landed does not match its SHA-256.";
    if (failure.empty()) {
      struct timespec times[2];
      // Rounding down keeps the nanoseconds from being negative, also before 1970: 1700000000.25
      // gives 1700000000 s and 250000000 ns, and -0.5 gives -1 s and 500000000 ns.
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(upload->mtime));
      times[0].tv_nsec = times[1].tv_nsec =
          static_cast<long>((upload->mtime - std::floor(upload->mtime)) * 1e9);
      ::utimensat(AT_FDCWD, assembled.c_str(), times, 0);
    }
    timingMark("service: assembled and hashed");
    if (options_.beforeLanding) options_.beforeLanding(uploadId);
    // Called even when a failure is already known, since land also records the failed outcome.
    land(*upload, assembled, failure);
    timingMark("service: landed");
  } catch (const std::exception& e) {
    fs::remove(assembled, ignored);
    const std::string why =
        isDiskFull(e) ? std::string(trovFull().what())
                      : std::string("The trov could not put the file together: ") + e.what();
    if (!recordFailure(uploadId, why)) {
      if (options_.note)
        options_.note("the check of upload " + uploadId + " could not be recorded (" + e.what() +
                      "); its status says \"" + why +
                      "\" until it can be, and the next start checks it again");
      return;  // its bytes stay for that check
    }
  }
  // Reached once the outcome is recorded or the upload was cancelled. A landed file keeps its
  // bytes, because its place in the tree is a name of its own.
  fs::remove_all(chunkFolder(uploadId), ignored);
}

bool ServiceStore::recordFailure(const std::string& uploadId, const std::string& failure) {
  try {
    db_->write([&](Connection& c) {
      // The state condition keeps this from overwriting an outcome already recorded, and an upload
      // cancelled meanwhile matches no row, which still counts as success.
      c.run("UPDATE uploads SET state = 'failed', error = ?1 WHERE id = ?2 AND state = 'checking'",
            failure, uploadId);
      c.run("DELETE FROM chunks WHERE upload_id = ?1", uploadId);
    });
  } catch (const std::exception&) {
    std::lock_guard lock(unwrittenMutex_);
    // Kept in memory for uploadStatus to answer with and to try writing again.
    unwritten_[uploadId] = failure;
    return false;
  }
  std::lock_guard lock(unwrittenMutex_);
  unwritten_.erase(uploadId);
  return true;
}

// The file goes into place and its record, with the upload's outcome, is
// committed in one write. A crash before the commit leaves the upload
// "checking" with its chunks, and the next start checks it again. A commit
// that fails (the disk is full) takes the file out of its place again, and
// puts back what it replaced, which stays linked beside it until then.
void ServiceStore::land(const Upload& upload, const fs::path& assembled, std::string& failure) {
  const fs::path previous = options_.dataFolder / "tmp" / (upload.id + ".previous");
  std::error_code ignored;
  fs::remove(previous, ignored);
  fs::path target;
  bool moved = false;
  bool keptPrevious = false;
  bool landed = false;
  try {
    landed = db_->write([&](Connection& c) {
      // Read again inside the write, because hashing may have taken long enough for the upload to
      // be cancelled.
      auto live = uploadIn(c, upload.id);
      if (!live || live->state != "checking") return false;  // cancelled meanwhile
      TrovPath path = *TrovPath::parse(live->path);
      std::optional<Item> existing;
      if (failure.empty()) {
        existing = itemAt(c, path);
        if (existing && existing->isDir) failure = "A folder has this name.";
        // Suppose the begin saw item 12 here. If item 15 with other bytes is there now, the
        // landing is refused; item 12 itself, or any file with the same hash, is let through. If
        // the begin saw nothing, any different file is refused.
        if (existing && !existing->isDir && existing->sha256 != live->sha256 &&
            existing->id != live->existingId)
          failure = "A different file landed at this path meanwhile.";
      }
      std::int64_t parent = 0;
      if (failure.empty()) {
        try {
          parent = ensureFolders(c, path.parent());
        } catch (const ServiceError& e) {
          failure = e.what();
        }
      }
      if (failure.empty()) {
        target = diskPath(path.text());
        // A second name keeps the old file's bytes alive through the rename below, so they can be
        // put back. ENOENT just means that there is nothing to replace.
        if (::link(target.c_str(), previous.c_str()) == 0)
          keptPrevious = true;
        else if (errno != ENOENT)
          throw std::system_error(errno, std::generic_category(),
                                  "cannot keep what " + path.text() + " replaces");
        fs::rename(assembled, target);
        // Tells the handler below that the file is in place and must be taken out again if a later
        // step or the commit throws.
        moved = true;
        // The new name must be on disk before the commit, or a crash could leave a record that
        // points to no file.
        syncFolder(target.parent_path());
        std::int64_t id;
        if (existing) {
          // A replaced file keeps its id, so what refers to the item by id still finds it.
          id = existing->id;
          c.run("UPDATE items SET size = ?1, mtime = ?2, sha256 = ?3 WHERE id = ?4", live->size,
                live->mtime, live->sha256, id);
        } else {
          id = nextNumber(c, "next_id");
          c.run(
              "INSERT INTO items(id, path, parent, name, is_dir, size, mtime, sha256) "
              "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7)",
              id, path.text(), parent, path.name(), live->size, live->mtime, live->sha256);
        }
        noteChange(c, id, path.text(), false);
        c.run("UPDATE uploads SET state = 'done', error = '' WHERE id = ?1", upload.id);
      } else {
        // A failure is committed like a success; the false returned below only tells the code
        // after the write to discard the assembled file.
        c.run("UPDATE uploads SET state = 'failed', error = ?1 WHERE id = ?2", failure, upload.id);
      }
      c.run("DELETE FROM chunks WHERE upload_id = ?1", upload.id);
      return failure.empty();
    });
  } catch (...) {
    if (moved) {
      // The new file is moved back to its temporary name first, which frees the place for the old
      // one. The exception then goes on to check, which removes the temporary file and records the
      // failure.
      fs::rename(target, assembled, ignored);
      if (keptPrevious) fs::rename(previous, target, ignored);
    }
    fs::remove(previous, ignored);
    throw;
  }
  fs::remove(previous, ignored);
  // After a successful landing the rename has already taken this name away; otherwise, on failure
  // or cancel, the file is no longer wanted.
  if (!landed) fs::remove(assembled, ignored);
}

}  // namespace trov::service
