// The kernel's side of FuseDomainMount: the FUSE low-level callbacks, mounting
// and unmounting.
//
// The callbacks run on the session's workers (at most Options::threads at
// once). Each decodes its request, calls the mount's operations and the
// node table's methods, and replies last. Nothing here waits for a
// download: an open or a read that needs the trov's bytes before they are
// there waits in the file's ArrivingContents and is answered by the thread
// that brings them (libfuse allows a reply from any thread), and writers'
// opens that need them go to the download pool, so listings and lookups
// are answered while any number of downloads run.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "ArrivingContents.hpp"
#include "FuseDomainMount.hpp"
#include "NewNames.hpp"
#include "Platform/Files.hpp"
#include "Platform/TimingMarks.hpp"
#include "Platform/Volumes.hpp"
#include "RunningDigest.hpp"

namespace fs = std::filesystem;

namespace trov {
namespace {

using Ino = NodeTable::Ino;
constexpr const char* kIdAttribute = "user.trov.id";  // each item's trov identifier
constexpr double kTimeoutSeconds = 1.0;

// One open file: a descriptor of the staged or held bytes.
struct Handle : FuseDomainMount::OpenHandle {
  // Closed here only when the kernel never released it (see unmount).
  ~Handle() override {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool writing = false;
  // This writer changed the bytes; the kernel may send one handle's writes
  // on several workers at once.
  std::atomic<bool> dirty = false;
  std::string heldId;                             // the held contents this handle reads
  std::shared_ptr<ArrivingContents> arriving;     // a reader's, while (and after) they arrive
  std::shared_ptr<RunningDigest> digest;          // a writer's: fed what it writes
  std::shared_ptr<std::atomic<bool>> noteStands;  // a writer's: its file's note stands
  std::uint64_t room = 0;  // a writer's: the bytes the file held when it began
};

// An open folder's entries, taken when it is read from the start, so a
// listing read in many small requests costs one pass over the folder.
struct Listing : FuseDomainMount::OpenHandle {
  std::vector<std::pair<std::string, Ino>> entries;
};

FuseDomainMount& self(fuse_req_t req) {
  return *static_cast<FuseDomainMount*>(fuse_req_userdata(req));
}
Handle* handle(fuse_file_info* fi) {
  return reinterpret_cast<Handle*>(fi->fh);
}

// Answers a lookup-like request with the node's entry, counting the lookup.
void replyEntry(fuse_req_t req, FuseDomainMount& m, Ino ino) {
  fuse_entry_param e{};
  if (!m.table().attributes(ino, true, m.readOnly(), e.attr))
    return void(fuse_reply_err(req, ENOENT));
  e.ino = ino;
  e.attr_timeout = kTimeoutSeconds;
  e.entry_timeout = kTimeoutSeconds;
  if (fuse_reply_entry(req, &e) != 0) m.table().unforget(ino);
}

void releaseHandle(FuseDomainMount& m, Ino ino, Handle& h) {
  if (h.fd >= 0) ::close(h.fd);
  h.fd = -1;
  if (h.writing)
    m.writerClosed(ino);
  else if (!h.heldId.empty())
    m.heldClosed(h.heldId);
}

// Answers the open (or create, with `entry`) with the handle.
void answerOpen(fuse_req_t req, FuseDomainMount& m, Ino ino, fuse_file_info fi,
                std::unique_ptr<Handle> h, const fuse_entry_param* entry) {
  fi.fh = reinterpret_cast<std::uint64_t>(h.get());
  m.handleOpened(h.get());
  const int sent = entry ? fuse_reply_create(req, entry, &fi) : fuse_reply_open(req, &fi);
  if (sent == 0) {
    h.release();
  } else {
    releaseHandle(m, ino, *h);
    m.handleClosed(h.get());
  }
}

// Opens the handle's descriptor and answers the open (or create, with `entry`).
// Opens the handle's descriptor: 0, or the error (the handle let go).
int openDescriptor(FuseDomainMount& m, Ino ino, Handle& h, const fs::path& path, int flags) {
  h.fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (h.fd >= 0) return 0;
  const int error = errno;
  releaseHandle(m, ino, h);
  return error;
}

void finishOpen(fuse_req_t req, FuseDomainMount& m, Ino ino, fuse_file_info fi,
                std::unique_ptr<Handle> h, const fs::path& path, int flags,
                const fuse_entry_param* entry) {
  if (const int error = openDescriptor(m, ino, *h, path, flags))
    return void(fuse_reply_err(req, error));
  answerOpen(req, m, ino, fi, std::move(h), entry);
}

// Runs `work` on the download pool, answering EIO if it throws there.
void onDownloadPool(fuse_req_t req, FuseDomainMount& m, std::function<void()> work) {
  const bool queued = m.download([req, &m, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      m.logLine(std::string("an open failed: ") + error.what());
      fuse_reply_err(req, EIO);
    }
  });
  if (!queued) fuse_reply_err(req, EIO);
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto& m = self(req);
  // No entry here is longer; saying "no such file" would tell a program
  // that it could make one.
  if (std::strlen(name) > kEntryMax) return void(fuse_reply_err(req, ENAMETOOLONG));
  if (const int error = m.ensureListed(parent)) return void(fuse_reply_err(req, error));
  const auto child = m.table().child(parent, name);
  if (!child) return void(fuse_reply_err(req, ENOENT));
  replyEntry(req, m, *child);
}

void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
  self(req).table().forget(ino, nlookup);
  fuse_reply_none(req);
}

void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) self(req).table().forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto& m = self(req);
  struct stat st;
  if (!m.table().attributes(ino, false, m.readOnly(), st)) return void(fuse_reply_err(req, ENOENT));
  fuse_reply_attr(req, &st, kTimeoutSeconds);
}

// Whether a writer may not make its file reach `end` bytes: the trov is
// known to be full and the file would grow.
bool growthRefused(FuseDomainMount& m, const Handle& h, std::uint64_t end) {
  if (!m.space().known) return false;
  struct stat st {};
  return ::fstat(h.fd, &st) == 0 &&
         m.refusesGrowth(end, static_cast<std::uint64_t>(st.st_size), h.room);
}

// A truncate without an open writer is a write of its own: staged, cut,
// closed, and so sent.
void truncateStaged(fuse_req_t req, FuseDomainMount& m, Ino ino, off_t size) {
  if (m.refusesGrowth(static_cast<std::uint64_t>(size), m.roomOf(ino), 0))
    return void(fuse_reply_err(req, ENOSPC));
  fs::path staged;
  if (const int error = m.stageForWriting(ino, size == 0, staged))
    return void(fuse_reply_err(req, error));
  const int result = ::truncate(staged.c_str(), size);
  const int error = result == 0 ? 0 : errno;
  if (const auto digest = m.table().writersDigest(ino))
    digest->resized(static_cast<std::uint64_t>(size));
  if (!error) m.table().markDirty(ino);
  m.writerClosed(ino);
  if (error) return void(fuse_reply_err(req, error));
  struct stat st;
  if (!m.table().attributes(ino, false, m.readOnly(), st)) return void(fuse_reply_err(req, ENOENT));
  fuse_reply_attr(req, &st, kTimeoutSeconds);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto& m = self(req);
  if (toSet & FUSE_SET_ATTR_SIZE) {
    if (fi && handle(fi)->writing) {
      if (growthRefused(m, *handle(fi), static_cast<std::uint64_t>(attr->st_size)))
        return void(fuse_reply_err(req, ENOSPC));
      handle(fi)->dirty = true;
      m.table().markDirty(ino);
      if (::ftruncate(handle(fi)->fd, attr->st_size) != 0) return void(fuse_reply_err(req, errno));
      if (handle(fi)->digest)
        handle(fi)->digest->resized(static_cast<std::uint64_t>(attr->st_size));
    } else {
      const off_t size = attr->st_size;
      if (m.stagingDownloads(ino, size == 0))
        return onDownloadPool(req, m, [req, &m, ino, size] { truncateStaged(req, m, ino, size); });
      return truncateStaged(req, m, ino, size);
    }
  }
  // Modes, owners and times are the trov's to say; they are accepted and not kept.
  getattr(req, ino, fi);
}

void opendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto& m = self(req);
  auto listing = std::make_unique<Listing>();
  fi->fh = reinterpret_cast<std::uint64_t>(listing.get());
  m.handleOpened(listing.get());
  if (fuse_reply_open(req, fi) == 0)
    listing.release();
  else
    m.handleClosed(listing.get());
}

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  std::unique_ptr<Listing> listing(reinterpret_cast<Listing*>(fi->fh));
  self(req).handleClosed(listing.get());
  fuse_reply_err(req, 0);
}

void readEntries(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                 bool plus) {
  auto& m = self(req);
  auto& listing = *reinterpret_cast<Listing*>(fi->fh);
  if (offset == 0) {
    if (const int error = m.ensureListed(ino)) return void(fuse_reply_err(req, error));
    auto entries = m.table().entries(ino);
    if (!entries) return void(fuse_reply_err(req, ENOENT));
    listing.entries = std::move(*entries);
  }
  const bool readOnly = m.readOnly();
  std::string buffer(size, '\0');
  size_t used = 0;
  std::vector<Ino> counted;  // the entries that count as looked up
  for (size_t i = static_cast<size_t>(offset); i < listing.entries.size(); ++i) {
    const auto& [entry, child] = listing.entries[i];
    const bool dots = i < 2;
    const auto next = static_cast<off_t>(i + 1);
    fuse_entry_param e{};
    e.attr.st_ino = child;
    e.attr.st_mode = S_IFDIR;
    if (!dots && !m.table().attributes(child, false, readOnly, e.attr))
      continue;  // gone since the folder was read
    size_t need;
    if (plus) {
      if (!dots) {
        e.ino = child;
        e.attr_timeout = kTimeoutSeconds;
        e.entry_timeout = kTimeoutSeconds;
      } else {
        e.attr = {};
        e.attr.st_ino = child;
        e.attr.st_mode = S_IFDIR;
      }
      need =
          fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.c_str(), &e, next);
    } else {
      struct stat st {};
      st.st_ino = child;
      st.st_mode = e.attr.st_mode & S_IFMT;
      need = fuse_add_direntry(req, buffer.data() + used, size - used, entry.c_str(), &st, next);
    }
    if (need > size - used) break;
    used += need;
    if (plus && !dots) {
      m.table().countLookup(child);
      counted.push_back(child);
    }
  }
  if (fuse_reply_buf(req, buffer.data(), used) != 0)
    for (const Ino child : counted) m.table().unforget(child);
}

void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  readEntries(req, ino, size, offset, fi, false);
}

// Entries with their attributes: `ls -l` needs no lookup of each one.
void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  readEntries(req, ino, size, offset, fi, true);
}

// A write-only handle writes around the kernel's cache: through it, every
// byte would be copied once more, into pages nothing reads (the staged file
// holds the bytes), a gigabyte of memory for a gigabyte's `cp`. Nothing can
// map a write-only file, and a reader opened before the writer reads the
// version it opened either way.
void writeAround(fuse_file_info& fi) {
  if ((fi.flags & O_ACCMODE) == O_WRONLY) fi.direct_io = 1;
}

void openForWriting(fuse_req_t req, FuseDomainMount& m, Ino ino, fuse_file_info fi) {
  writeAround(fi);
  const bool truncate = (fi.flags & O_TRUNC) != 0;
  const std::uint64_t room = m.roomOf(ino);
  fs::path path;
  if (const int error = m.stageForWriting(ino, truncate, path))
    return void(fuse_reply_err(req, error));
  auto h = std::make_unique<Handle>();
  h->writing = true;
  h->room = room;
  h->dirty = truncate;
  h->digest = m.table().writersDigest(ino);
  h->noteStands = m.table().writersNote(ino);
  finishOpen(req, m, ino, fi, std::move(h), path, O_RDWR, nullptr);
}

// A reader of the trov's bytes is answered once they start to arrive, not
// once they are whole: its reads take them as they come. Bytes found here
// (not sent yet, or held) may be sent and removed, or evicted, before the
// descriptor is opened: then it looks again, and finds them in the trov.
void openForReading(fuse_req_t req, FuseDomainMount& m, Ino ino, fuse_file_info fi) {
  for (int attempt = 0;; ++attempt) {
    auto h = std::make_unique<Handle>();
    auto path = m.table().localBytes(ino);
    if (!path) {
      auto reading = m.startReading(ino);
      if (reading.error) return void(fuse_reply_err(req, reading.error));
      h->heldId = reading.id;
      m.heldOpened(h->heldId);
      if (!reading.held) {
        h->arriving = reading.arriving;
        // What the kernel cached came from this download, and dropping it
        // would wait for the pages another reader's waiting reads hold:
        // only the open that starts a download drops it.
        fi.keep_cache = reading.joined ? 1 : 0;
        // Answered exactly once, maybe on the fetch's thread: the handle goes with it.
        reading.arriving->whenStarted([req, &m, ino, fi, h = h.release()](int error) {
          std::unique_ptr<Handle> owned(h);
          if (error) {
            releaseHandle(m, ino, *owned);
            return void(fuse_reply_err(req, error));
          }
          answerOpen(req, m, ino, fi, std::move(owned), nullptr);
        });
        return;
      }
      // Contents held whole and unchanged: what the kernel cached of them
      // stays good (a change in the trov or an eviction drops it).
      fi.keep_cache = 1;
      path = reading.held;
    }
    const int error = openDescriptor(m, ino, *h, *path, O_RDONLY);
    if (!error) return answerOpen(req, m, ino, fi, std::move(h), nullptr);
    if (error != ENOENT || attempt == 2) return void(fuse_reply_err(req, error));
  }
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& m = self(req);
  const fuse_file_info copy = *fi;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    if (m.stagingDownloads(ino, (fi->flags & O_TRUNC) != 0))
      return onDownloadPool(req, m, [req, &m, ino, copy] { openForWriting(req, m, ino, copy); });
    return openForWriting(req, m, ino, copy);
  }
  openForReading(req, m, ino, copy);
}

// The node of a new (or truncated) file at `name` in `parent`, staged
// empty and counted as one writer: create() and mknod() share it. `room`:
// what an existing file held.
int stageNewFile(FuseDomainMount& m, Ino parent, const char* name, bool exclusive, Ino& ino,
                 fs::path& path, std::uint64_t& room) {
  if (const int error = m.ensureListed(parent)) return error;
  const auto existing = m.table().child(parent, name);
  if (!existing) {
    if (const int refused = newEntryErrno(name)) return refused;
    if (const int refused = m.pathErrno(parent, name)) return refused;
  }
  if (m.readOnly()) return EIO;
  if (!existing && m.space().known) return ENOSPC;
  room = existing ? m.roomOf(*existing) : 0;
  if (const int error = m.table().newFile(parent, name, exclusive, ino)) return error;
  if (const int error = m.stageForWriting(ino, true, path)) return error;
  m.table().markDirty(ino);  // a new or emptied file is a change even unwritten
  return 0;
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto& m = self(req);
  if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
  Ino ino;
  fs::path path;
  std::uint64_t room = 0;
  if (const int error = stageNewFile(m, parent, name, fi->flags & O_EXCL, ino, path, room))
    return void(fuse_reply_err(req, error));
  fuse_entry_param e{};
  if (!m.table().attributes(ino, true, m.readOnly(), e.attr)) {
    m.writerClosed(ino);
    return void(fuse_reply_err(req, ENOENT));
  }
  e.ino = ino;
  e.attr_timeout = kTimeoutSeconds;
  e.entry_timeout = kTimeoutSeconds;
  auto h = std::make_unique<Handle>();
  h->writing = true;
  h->dirty = true;
  h->room = room;
  h->digest = m.table().writersDigest(ino);
  h->noteStands = m.table().writersNote(ino);
  writeAround(*fi);
  finishOpen(req, m, ino, *fi, std::move(h), path, O_RDWR, &e);
}

// Only regular files: the trov holds no devices, pipes or sockets.
void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  auto& m = self(req);
  if (!S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
  Ino ino;
  fs::path path;
  std::uint64_t room = 0;
  if (const int error = stageNewFile(m, parent, name, true, ino, path, room))
    return void(fuse_reply_err(req, error));
  m.writerClosed(ino);  // made and closed at once: an empty file
  replyEntry(req, m, ino);
}

// The trov holds no links of either kind.
void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);
}

void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);
}

// Reads are answered from the held file's descriptor: the kernel moves its
// pages through a pipe rather than through a copy in this process.
// Listings always carry their entries' attributes: the kernel's own
// choice asks for them only in a listing's first request, and `ls -l`
// then looks up every entry after that one by one.
// Writes come the other way through a pipe (see writeBuf), which libfuse
// does only while a whole request fits a pipe of the largest size the
// system allows (1 MiB unless raised): a write request carries at most a
// page less, its header taking the rest.
// The kernel's read-ahead (128 KiB) is kept: a wider window (asked here
// and set on the mount's device) made a first read slower, as more reads
// then wait ahead of a download and are answered on its thread.
void init(void*, fuse_conn_info* conn) {
  conn->want |= conn->capable & FUSE_CAP_SPLICE_WRITE;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  conn->max_write = (1u << 20) - 4096;
}

void replyRead(fuse_req_t req, int fd, size_t size, off_t offset) {
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = fd;
  buffer.buf[0].pos = offset;
  fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
}

// A read of bytes still on their way waits for them without a worker.
void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  Handle& h = *handle(fi);
  if (!h.arriving) return replyRead(req, h.fd, size, offset);
  h.arriving->read(static_cast<std::uint64_t>(offset), size,
                   [req, offset](int fd, std::uint64_t readable, int error) {
                     if (error) return void(fuse_reply_err(req, error));
                     replyRead(req, fd, static_cast<size_t>(readable), offset);
                   });
}

// Writes arrive in a pipe spliced from the kernel's device (libfuse reads
// requests that way once this handler exists) and are spliced on into the
// staged file: one copy of the bytes rather than two through a buffer here.
void writeBuf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* bytes, off_t offset,
              fuse_file_info* fi) {
  Handle& h = *handle(fi);
  if (!h.writing) return void(fuse_reply_err(req, EBADF));
  const size_t size = fuse_buf_size(bytes);
  if (growthRefused(self(req), h, static_cast<std::uint64_t>(offset) + size))
    return void(fuse_reply_err(req, ENOSPC));
  // A write after a close noted the file takes the note back before it
  // changes a byte: the note stands only for closed bytes.
  if (!h.dirty.exchange(true) || (h.noteStands && *h.noteStands)) self(req).table().markDirty(ino);
  fuse_bufvec into = FUSE_BUFVEC_INIT(size);
  into.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  into.buf[0].fd = h.fd;
  into.buf[0].pos = offset;
  const ssize_t wrote = fuse_buf_copy(&into, bytes, fuse_buf_copy_flags{});
  if (h.digest) {
    if (wrote >= 0 && static_cast<size_t>(wrote) == size)
      h.digest->wrote(static_cast<std::uint64_t>(offset), size);
    else
      h.digest->giveUp();
  }
  if (wrote < 0) return void(fuse_reply_err(req, static_cast<int>(-wrote)));
  fuse_reply_write(req, static_cast<size_t>(wrote));
}

void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  std::unique_ptr<Handle> h(handle(fi));
  // The last writer's close makes the bytes the node's to send; the upload
  // goes on after close() returns.
  releaseHandle(self(req), ino, *h);
  self(req).handleClosed(h.get());
  fuse_reply_err(req, 0);
}

// close() waits for the flush of its descriptor; the release of the last
// one comes only after close() has returned. So a writer's bytes are noted
// here: a host that dies once close() has returned still sends them.
void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Handle& h = *handle(fi);
  if (h.writing && h.dirty) self(req).writerFlushed(ino);
  fuse_reply_err(req, 0);
}

void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  if (handle(fi)->fd < 0) return void(fuse_reply_err(req, 0));  // a reader of arriving bytes
  fuse_reply_err(req, ::fdatasync(handle(fi)->fd) == 0 ? 0 : errno);
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto& m = self(req);
  if (const int error = m.ensureListed(parent)) return void(fuse_reply_err(req, error));
  if (m.table().child(parent, name)) return void(fuse_reply_err(req, EEXIST));
  if (const int refused = newEntryErrno(name)) return void(fuse_reply_err(req, refused));
  if (const int refused = m.pathErrno(parent, name)) return void(fuse_reply_err(req, refused));
  Ino made;
  if (const int error = m.makeFolder(parent, name, made)) return void(fuse_reply_err(req, error));
  replyEntry(req, m, made);
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, self(req).remove(parent, name, false));
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, self(req).remove(parent, name, true));
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
            const char* newname, unsigned int flags) {
  if (const int refused = newEntryErrno(newname)) return void(fuse_reply_err(req, refused));
  fuse_reply_err(req, self(req).rename(parent, name, newparent, newname, flags));
}

void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto& m = self(req);
  const bool known = m.table().locked(ino, [](const NodeTable::Node* node) { return node; });
  if (!known) return void(fuse_reply_err(req, ENOENT));
  const std::string id = m.table().idOf(ino);
  // Only the user namespace is kept here. Saying so for the others (ACLs,
  // security labels) lets `ls -l` stop asking for them after the first
  // file, where "no such attribute" costs it two requests for every file.
  if (std::strncmp(name, "user.", 5) != 0) return void(fuse_reply_err(req, EOPNOTSUPP));
  if (std::strcmp(name, kIdAttribute) != 0 || id.empty()) return void(fuse_reply_err(req, ENODATA));
  if (size == 0) return void(fuse_reply_xattr(req, id.size()));
  if (size < id.size()) return void(fuse_reply_err(req, ERANGE));
  fuse_reply_buf(req, id.data(), id.size());
}

void listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  const std::string names(kIdAttribute, std::strlen(kIdAttribute) + 1);
  if (size == 0) return void(fuse_reply_xattr(req, names.size()));
  if (size < names.size()) return void(fuse_reply_err(req, ERANGE));
  fuse_reply_buf(req, names.data(), names.size());
}

// The service tells no size or free space, only that it is full when it
// refuses a file for its quota. Otherwise the size is unknown, reported as
// other file systems without one do (no blocks, so `df` leaves it out);
// while the trov is known to be full, no block is free.
void statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  if (self(req).space().known) st.f_blocks = 1;
  st.f_namemax = kEntryMax;
  fuse_reply_statfs(req, &st);
}

// No exception may leave a callback: libfuse would end the whole session
// and every mount of the host with it. Each request that throws is logged
// and answered EIO; the callbacks reply last, so a throw never comes after
// a reply.
void failed(fuse_req_t req, const std::string& what) {
  self(req).logLine("a request failed: " + what);
  fuse_reply_err(req, EIO);
}

// The name of process `pid` ("comm"), for the timing marks.
std::string programName(const std::string& pid) {
  std::string comm;
  std::ifstream(std::filesystem::path("/proc") / pid / "comm") >> comm;
  return comm;
}

// With timing marks on, a request that took over half a second is marked
// with the program that sent it: what keeps a detached mount alive.
class SlowRequestMark {
 public:
  explicit SlowRequestMark(fuse_req_t req) {
    if (!timingMarksOn()) return;
    pid_ = fuse_req_ctx(req)->pid;
    from_ = std::chrono::steady_clock::now();
  }
  ~SlowRequestMark() {
    if (pid_ == 0) return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - from_);
    if (took < std::chrono::milliseconds(500)) return;
    const std::string pid = std::to_string(pid_);
    timingMark("host: a request of " + pid + " (" + programName(pid) + ") took " +
               std::to_string(took.count()) + " ms");
  }
  SlowRequestMark(const SlowRequestMark&) = delete;
  SlowRequestMark& operator=(const SlowRequestMark&) = delete;

 private:
  pid_t pid_ = 0;
  std::chrono::steady_clock::time_point from_;
};

template <auto Callback>
struct Guarded;
template <class... Args, void (*Callback)(fuse_req_t, Args...)>
struct Guarded<Callback> {
  static void call(fuse_req_t req, Args... args) {
    const SlowRequestMark mark(req);
    try {
      Callback(req, args...);
    } catch (const std::exception& error) {
      failed(req, error.what());
    } catch (...) {
      failed(req, "an unknown error");
    }
  }
};

// forget answers nothing, so it may not answer EIO either.
template <auto Callback>
struct Quiet;
template <class... Args, void (*Callback)(fuse_req_t, Args...)>
struct Quiet<Callback> {
  static void call(fuse_req_t req, Args... args) {
    try {
      Callback(req, args...);
    } catch (const std::exception& error) {
      self(req).logLine(std::string("forgetting failed: ") + error.what());
      fuse_reply_none(req);
    }
  }
};

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.init = init;
  ops.lookup = Guarded<lookup>::call;
  ops.forget = Quiet<forget>::call;
  ops.forget_multi = Quiet<forgetMulti>::call;
  ops.getattr = Guarded<getattr>::call;
  ops.setattr = Guarded<setattr>::call;
  ops.opendir = Guarded<opendir>::call;
  ops.releasedir = Guarded<releasedir>::call;
  ops.readdir = Guarded<readdir>::call;
  ops.readdirplus = Guarded<readdirplus>::call;
  ops.open = Guarded<open>::call;
  ops.create = Guarded<create>::call;
  ops.mknod = Guarded<mknod>::call;
  ops.symlink = Guarded<symlink>::call;
  ops.link = Guarded<link>::call;
  ops.read = Guarded<read>::call;
  ops.write_buf = Guarded<writeBuf>::call;
  ops.flush = Guarded<flush>::call;
  ops.fsync = Guarded<fsync>::call;
  ops.release = Guarded<release>::call;
  ops.mkdir = Guarded<mkdir>::call;
  ops.unlink = Guarded<unlink>::call;
  ops.rmdir = Guarded<rmdir>::call;
  ops.rename = Guarded<rename>::call;
  ops.getxattr = Guarded<getxattr>::call;
  ops.listxattr = Guarded<listxattr>::call;
  ops.statfs = Guarded<statfs>::call;
  return ops;
}

// Interrupts the session loop's thread when a mount must end while a
// program holds it open (see unmount). Its default would end the process.
const int kWakeSignal = SIGUSR2;

void allowWakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    ::sigaction(kWakeSignal, nullptr, &current);
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
      return;  // the program's own
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    ::sigaction(kWakeSignal, &wake, nullptr);
  });
}

// Detaches the mount at `folder` from the file tree, as umount -l does;
// the connection lives on until the kernel has nothing more to ask. A host
// that is not root may not unmount itself, and asks the setuid fusermount3
// (lazily too), as libfuse does; unlike libfuse's own unmount this keeps
// the device open, so what programs still send is answered.
void detach(const std::filesystem::path& folder) {
  if (::umount2(folder.c_str(), MNT_DETACH) == 0 || errno != EPERM) return;
  const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", folder.c_str(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0)
    return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// How long a detached mount with nothing open is waited for (see unmount).
constexpr std::chrono::seconds kIdleConnection{1};

// The device ("major:minor") of the file system at `folder`, as the mount
// tables name it.
std::string deviceOf(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// The processes whose mount namespace holds a mount of `device`, for the
// timing marks.
std::string usersOf(const std::string& device) {
  std::string users;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream mounts(entry.path() / "mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev;
      if (fields >> id >> parent >> dev && dev == device) {
        users += pid + " (" + programName(pid) + ") ";
        break;
      }
    }
  }
  return users.empty() ? "no mount namespace" : users;
}

// Whether a mount left by a killed host is at `folder`: one of the domain
// (`source`) in the mount table, or anything whose root answers ENOTCONN.
// The table decides first, as the kernel may still answer a stat of the
// dead root from its cache for a moment after the host died. A live host
// of this domain cannot be the one listed: one host runs per person (its
// lock), and it mounts a domain only where it holds no mount of it.
bool deadMountAt(const fs::path& folder, const std::string& source) {
  const auto at = folder.lexically_normal();
  for (const auto& m : Volumes::system().mounts())
    if (m.mountPath == at && m.source == source && m.fsType.starts_with("fuse")) return true;
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN;
}

}  // namespace

void FuseDomainMount::mount(std::stop_token stop) {
  const auto& folder = domain_.visibleFolder;
  const std::string source = "trov:" + domain_.identifier;
  // Cleared first, so that the first mount after a kill succeeds; one on
  // top of another (a mount that was never cleared) goes too.
  bool died = false;
  for (int left = 4; left > 0 && deadMountAt(folder, source); --left) {
    detach(folder);
    logLine("cleared a dead mount at " + folder.string());
    died = true;
  }
  createFolder(folder, 0700);
  static const fuse_lowlevel_ops ops = operations();
  const std::string fsname = "fsname=" + source;
  const char* argv[] = {"TrovFinder",   "-o", fsname.c_str(),       "-o",
                        "subtype=trov", "-o", "default_permissions"};
  fuse_args args = FUSE_ARGS_INIT(7, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  // Parsing hands back what is left of the arguments in memory of its own.
  fuse_opt_free_args(&args);
  if (!session_) throw FileError("Could not start a FUSE session", EIO);
  if (fuse_session_mount(session_, folder.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    throw FileError("Could not mount " + folder.string(), EPERM);
  }
  table_.setMountTime(std::chrono::system_clock::now());
  {
    timingMark("host: reading notes");
    auto left = DomainRegistry::readUnsent(domain_.unsentFolder, stop);
    leftByEarlierHost_ = std::move(left.files);
    timingMark("host: notes read");
    // Before the kernel's first request: the table shows them from the start.
    table_.keepLandingsIn(domain_.unsentFolder.parent_path());
    if (left.cut || !table_.adoptNotes(std::move(left.unsent), std::move(left.changeNotes), stop)) {
      // Nothing left by the earlier host is dropped as unnoted: what was
      // not read stays for the next start.
      leftByEarlierHost_.clear();
      table_.stopStarting();
      logLine("told to stop while reading what an earlier host left; the next start reads it");
    }
    timingMark("host: notes taken");
    readyFiles_.start();
    for (const auto& aside : table_.takeSetAside()) keepAside(aside);
    // A mount left behind: its host died, maybe with requests under way.
    // What they change in the trov once this host has listed it comes with
    // the trov's feed: it is read again once they can have.
    if (died) {
      const auto quietEnds = table_.earlierHostDied();
      std::lock_guard lock(mutex_);
      feedAgainAt_ = quietEnds + std::chrono::seconds(1);
    }
  }
  logLine("mounted at " + folder.string());
  timingMark("host: mounted");
  loopEnded_ = std::make_shared<LoopEnd>();
  allowWakeSignal();
  loop_ = std::thread([session = session_, threads = options_.threads, ended = loopEnded_] {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(threads));
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard lock(ended->mutex);
    ended->done = true;
    ended->changed.notify_all();
  });
  changes_ = std::jthread([this](std::stop_token stop) { changesLoop(stop); });
  sender_ = std::jthread([this](std::stop_token stop) {
    try {
      sendLoop(stop);
    } catch (const std::exception& error) {
      logLine(std::string("the sending loop ended: ") + error.what());
    }
  });
}

// Ending a mount. Once it is detached and nothing in it is open, the
// kernel ends the connection by itself: the workers' reads fail and the
// session loop returns, having answered every request it was sent. So the
// mount first waits (at most the grace) for what programs hold open here
// to be closed, their flushes and releases answered while it still serves
// (the release of a file closed after the detach could be lost with the
// connection: the last writer's close is what sends a file); then detaches
// and waits for the loop to end. Ending the session first would stop the
// loop after the next request it reads and leave every later one (a
// close's flush, a read, a write) unanswered, while the program that sent
// it keeps the detached mount, and so the connection, alive; and closing
// the device does not wake a worker blocked reading it. Only when a
// program still holds a file past the grace is the session ended: the
// loop's thread is interrupted, which makes it stop its workers, and
// closing the device then fails what that program asks next.
void FuseDomainMount::unmount() {
  // A program's call that waits on the trov (a mkdir where an item still
  // has to move out, or a call the trov has not answered) would keep the
  // connection, and the host, alive.
  table_.endWaits();
  callsEnding_.request_stop();
  if (changes_.joinable()) {
    changes_.request_stop();
    {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
    changes_.join();
  }
  timingMark("host: changes loop ended");
  if (!session_) return;
  const auto deadline = std::chrono::steady_clock::now() + options_.stopGrace;
  {
    std::unique_lock lock(mutex_);
    if (!openHandles_.empty())
      logLine("waiting for what programs hold open in " + domain_.visibleFolder.string() + " (" +
              std::to_string(openHandles_.size()) + ")");
    changed_.wait_until(lock, deadline, [&] { return openHandles_.empty(); });
  }
  std::string device;
  if (timingMarksOn()) device = deviceOf(domain_.visibleFolder);
  timingMark("host: detaching");
  detach(domain_.visibleFolder);
  timingMark("host: detached");
  const auto loopEnded = [&](std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(loopEnded_->mutex);
    return loopEnded_->changed.wait_until(lock, until, [&] { return loopEnded_->done; });
  };
  // The kernel ends the connection once nothing uses the detached mount.
  // With nothing open, what still uses it (a program's current folder
  // there, a copy of the mount in another mount namespace) may do so for
  // long, and nothing it could still ask needs an answer: it is waited
  // for a moment only.
  const auto detached = std::chrono::steady_clock::now();
  bool ended = false;
  bool nothingOpen = false;
  while (!ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now - detached >= kIdleConnection) {
      std::lock_guard lock(mutex_);
      if ((nothingOpen = openHandles_.empty())) break;
    }
    ended = loopEnded(std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  if (!ended) {
    if (!device.empty()) timingMark("host: the mount is still used by " + usersOf(device));
    logLine((nothingOpen ? "nothing is open in " + domain_.visibleFolder.string() +
                               ", but its connection stays; ending it"
                         : "files are still open in " + domain_.visibleFolder.string() +
                               "; ending its connection"));
    fuse_session_exit(session_);
    // The loop's thread waits on a semaphore a signal interrupts; a signal
    // that comes just before it waits is missed, so it is sent until the
    // loop has ended.
    while (!loopEnded(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))
      ::pthread_kill(loop_.native_handle(), kWakeSignal);
  }
  loop_.join();
  timingMark("host: session loop ended");
  // Opens handed to the download pool answer through the session: they end first.
  downloads_.shutDown();
  // What the kernel never released is freed, never counted as closed: a
  // file whose writer did not close it is not sent.
  std::set<OpenHandle*> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(openHandles_);
  }
  for (OpenHandle* handle : left) delete handle;
  // libfuse frees the mount's path in fuse_session_unmount, which unmounts
  // the folder again unless polling the device reports an error, as it
  // does once the kernel has ended the connection. Ended here, the mount
  // is already detached: the device is closed by putting in its place the
  // writing end of a pipe nobody reads, which reports an error too.
  bool closed = ended;
  if (!ended) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) == 0) {
      ::close(pipe[0]);
      closed = ::dup3(pipe[1], fuse_session_fd(session_), O_CLOEXEC) >= 0;
      ::close(pipe[1]);
    }
  }
  if (closed) fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  logLine("unmounted " + domain_.visibleFolder.string());
  session_ = nullptr;
}

}  // namespace trov
