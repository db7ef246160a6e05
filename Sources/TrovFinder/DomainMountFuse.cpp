// The kernel's side of DomainMount: the FUSE low-level callbacks, mounting
// and unmounting.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DomainMount.hpp"
#include "NewNames.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/Files.hpp"
#include "ProviderCalls.hpp"
#include "TrovProvider/EntryNames.hpp"

namespace fs = std::filesystem;

namespace trov {

constexpr const char* kIdAttribute = "user.trov.id";  // each item's trov identifier

// libfuse hands each callback a request whose userdata is the DomainMount given to
// fuse_session_new, so the state they share is that mount's node table, guarded by mutex_. Keep
// the locking split when changing anything here: ensureListed, childNamed, stageForWriting,
// materialise, send and the provider calls are made with mutex_ free, while fillAttributes, adopt,
// detach and writeNote are called with it held.
struct DomainMount::Callbacks {
  static DomainMount& self(fuse_req_t req) {
    return *static_cast<DomainMount*>(fuse_req_userdata(req));
  }
  // fh holds the raw pointer that open() or create() put there, valid until release() deletes it.
  // opendir() stores a Listing in the same field, so this cast fits file callbacks only.
  static Handle* handle(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

  static int errnoOf(const std::optional<ProviderError>& error);

  // Answers a lookup-like request with the child's entry, counting the lookup.
  static void replyEntry(fuse_req_t req, DomainMount& m, Ino ino) {
    fuse_entry_param e{};
    {
      std::lock_guard lock(m.mutex_);
      const auto it = m.nodes_.find(ino);
      if (it == m.nodes_.end()) {
        fuse_reply_err(req, ENOENT);
        return;
      }
      // Counted before the reply goes out: once the kernel has the entry it may send a forget,
      // which must find this lookup already in the count.
      ++it->second->lookups;
      m.fillAttributes(*it->second, ino, e.attr);
    }
    e.ino = ino;
    e.attr_timeout = kTimeoutSeconds;
    e.entry_timeout = kTimeoutSeconds;
    // The kernel never received the entry and so will never forget it; the count is taken back.
    // The node is looked up again because the lock was let go in between.
    if (fuse_reply_entry(req, &e) != 0) {
      std::lock_guard lock(m.mutex_);
      if (const auto it = m.nodes_.find(ino); it != m.nodes_.end()) --it->second->lookups;
    }
  }

  // How long the kernel may answer from its cached names and attributes before it asks again. A
  // larger value saves requests but keeps stale entries visible for longer.
  static constexpr double kTimeoutSeconds = 1.0;

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& m = self(req);
    // The parent is listed before its children are searched, so ENOENT is answered only for a
    // folder whose names are known. The void(...) drops the reply's result, which lets a void
    // callback answer and return in one statement.
    if (const int error = m.ensureListed(parent)) return void(fuse_reply_err(req, error));
    const auto child = m.childNamed(parent, name);
    if (!child) return void(fuse_reply_err(req, ENOENT));
    replyEntry(req, m, *child);
  }

  // Lowers the kernel's count of lookups, stopping at 0: with 3 lookups a count of 2 leaves 1, and
  // a count of 5 leaves 0. The node goes only if it is also detached (parent 0) and has no staged
  // file; one still in a folder stays in the table with no lookups. The root is never dropped.
  static void forgetOne(DomainMount& m, fuse_ino_t ino, std::uint64_t count) {
    std::lock_guard lock(m.mutex_);
    const auto it = m.nodes_.find(ino);
    if (it == m.nodes_.end() || ino == FUSE_ROOT_ID) return;
    Node& node = *it->second;
    node.lookups = node.lookups > count ? node.lookups - count : 0;
    if (node.lookups == 0 && node.parent == 0 && !node.staged) {
      // The id's entry goes first, while `node` still refers to a live object; erasing the node
      // ends that reference.
      if (!node.id.empty()) m.byId_.erase(node.id);
      m.nodes_.erase(it);
    }
  }
  static void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
    forgetOne(self(req), ino, nlookup);
    // The kernel expects no answer to a forget, yet libfuse must still be told that the request is
    // finished.
    fuse_reply_none(req);
  }
  static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) forgetOne(self(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& m = self(req);
    struct stat st;
    {
      std::lock_guard lock(m.mutex_);
      const auto it = m.nodes_.find(ino);
      if (it == m.nodes_.end()) return void(fuse_reply_err(req, ENOENT));
      m.fillAttributes(*it->second, ino, st);
    }
    // Sent from the local copy with the lock released, so writing to the kernel does not hold up
    // other users of the table.
    fuse_reply_attr(req, &st, kTimeoutSeconds);
  }

  // Only a size change has an effect; whatever else is asked falls through to getattr(), which
  // sends the reply. With an open writer the size is set on its descriptor and goes out when that
  // writer closes. Without one, the truncate acts as a short writer of its own: stage, cut,
  // uncount, send.
  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                      fuse_file_info* fi) {
    auto& m = self(req);
    if (to_set & FUSE_SET_ATTR_SIZE) {
      // fi is null for a truncate by path, which then takes the other branch, as a handle opened
      // only for reading does.
      if (fi && handle(fi)->writing) {
        if (::ftruncate(handle(fi)->fd, attr->st_size) != 0)
          return void(fuse_reply_err(req, errno));
        handle(fi)->dirty = true;
      } else {
        fs::path staged;
        // The second argument says that the old contents are not needed. Cutting to 0 passes true;
        // cutting to 100 passes false, because the first 100 bytes have to survive.
        if (const int error = m.stageForWriting(ino, attr->st_size == 0, staged))
          return void(fuse_reply_err(req, error));
        const int result = ::truncate(staged.c_str(), attr->st_size);
        // errno is kept at once, since the calls before the reply may overwrite it.
        const int error = result == 0 ? 0 : errno;
        {
          std::lock_guard lock(m.mutex_);
          // Gives back the writer that stageForWriting counted, also when the truncate failed. As
          // in releaseHandle, this comes before send().
          --m.nodes_[ino]->writers;
        }
        m.send(ino);
        if (error) return void(fuse_reply_err(req, error));
      }
    }
    // Modes, owners and times are the trov's to say; they are accepted and not kept.
    getattr(req, ino, fi);
  }

  // An open folder's entries, taken when it is read from the start, so a
  // listing read in many small requests costs one pass over the folder.
  struct Listing {
    // An entry's index is its readdir offset: "." is 0, ".." is 1 and the children start at 2.
    std::vector<std::pair<std::string, Ino>> entries;
  };

  // Nothing is read from the folder yet: the listing is filled by the first request at offset 0,
  // so a folder that cannot be listed fails there and not here.
  static void opendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto listing = std::make_unique<Listing>();
    fi->fh = reinterpret_cast<std::uint64_t>(listing.get());
    // After a successful reply the kernel's handle owns the listing until releasedir(). After a
    // failed one no releasedir() will come, and the unique_ptr frees it.
    if (fuse_reply_open(req, fi) == 0) listing.release();
  }
  static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    // Error 0 is how libfuse answers success when there is nothing else to send.
    fuse_reply_err(req, 0);
  }

  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                      fuse_file_info* fi) {
    readEntries(req, ino, size, offset, fi, false);
  }
  // Entries with their attributes: `ls -l` needs no lookup of each one.
  static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info* fi) {
    readEntries(req, ino, size, offset, fi, true);
  }

  // Fills one reply with as many entries as fit, starting at index `offset`. With 3 children the
  // listing has 5 entries; if the first reply takes 4, the kernel comes back with offset 4 and
  // gets the last one, then with offset 5 and gets an empty buffer, which means the end.
  static void readEntries(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info* fi, bool plus) {
    auto& m = self(req);
    auto& listing = *reinterpret_cast<Listing*>(fi->fh);
    // Reading from the start again (rewinddir) replaces the snapshot; later offsets index into the
    // one already taken.
    if (offset == 0) {
      if (const int error = m.ensureListed(ino)) return void(fuse_reply_err(req, error));
      std::lock_guard lock(m.mutex_);
      const auto it = m.nodes_.find(ino);
      if (it == m.nodes_.end()) return void(fuse_reply_err(req, ENOENT));
      listing.entries.clear();
      listing.entries.reserve(it->second->children.size() + 2);
      listing.entries.emplace_back(".", ino);
      // A node without a parent, such as the root, is its own "..".
      listing.entries.emplace_back("..", it->second->parent ? it->second->parent : ino);
      for (const auto& [entry, child] : it->second->children)
        listing.entries.emplace_back(entry, child);
    }
    std::string buffer(size, '\0');
    size_t used = 0;
    std::vector<Ino> counted;  // the entries that count as looked up
    // Held through the reply, so a forget for one of these entries cannot run between counting it
    // and, should the reply fail, uncounting it.
    std::lock_guard lock(m.mutex_);
    for (size_t i = static_cast<size_t>(offset); i < listing.entries.size(); ++i) {
      const auto& [entry, child] = listing.entries[i];
      const bool dots = i < 2;
      const auto node = m.nodes_.find(child);
      if (!dots && node == m.nodes_.end()) continue;  // gone since the folder was read
      // The offset the kernel sends to go on after this entry. It is the index in the snapshot, so
      // skipping an entry that is gone does not shift the ones behind it.
      const auto next = static_cast<off_t>(i + 1);
      size_t need;
      if (plus) {
        // For "." and ".." the ino stays 0, which tells the kernel that the entry carries no node
        // to cache and no lookup to forget.
        fuse_entry_param e{};
        e.attr.st_ino = child;
        e.attr.st_mode = S_IFDIR;
        if (!dots) {
          m.fillAttributes(*node->second, child, e.attr);
          e.ino = child;
          e.attr_timeout = kTimeoutSeconds;
          e.entry_timeout = kTimeoutSeconds;
        }
        need =
            fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.c_str(), &e, next);
      } else {
        struct stat st {};
        st.st_ino = child;
        st.st_mode = dots || node->second->folder ? S_IFDIR : S_IFREG;
        need = fuse_add_direntry(req, buffer.data() + used, size - used, entry.c_str(), &st, next);
      }
      // Both calls return the space the entry needs and write nothing if that is more than is
      // left. The entry that does not fit is therefore not cut, and it opens the next request.
      // Lookups are counted after this check, so only entries really placed in the buffer count.
      if (need > size - used) break;
      used += need;
      if (plus && !dots) {
        ++node->second->lookups;
        counted.push_back(child);
      }
    }
    if (fuse_reply_buf(req, buffer.data(), used) != 0)
      for (const Ino child : counted)
        if (const auto it = m.nodes_.find(child); it != m.nodes_.end()) --it->second->lookups;
  }

  // A writer works on the staged file and is counted in the node's writers by stageForWriting. A
  // reader works on the held contents and is counted in openHeld_ under their id. Both counts are
  // given back by releaseHandle, which every failure after this point has to go through.
  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& m = self(req);
    auto h = std::make_unique<Handle>();
    const int access = fi->flags & O_ACCMODE;
    h->writing = access != O_RDONLY;
    fs::path path;
    if (h->writing) {
      if (const int error = m.stageForWriting(ino, (fi->flags & O_TRUNC) != 0, path))
        return void(fuse_reply_err(req, error));
      // Read and write access even for a write-only open, so one descriptor serves both kinds of
      // request. O_TRUNC makes the handle dirty at once, as emptying the file is a change without
      // any write.
      h->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | ((fi->flags & O_TRUNC) ? O_TRUNC : 0));
      h->dirty = (fi->flags & O_TRUNC) != 0;
    } else {
      if (const int error = m.materialise(ino, path)) return void(fuse_reply_err(req, error));
      h->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::lock_guard lock(m.mutex_);
      // The handle keeps its own copy of the id, so releaseHandle lowers the same counter even if
      // the node has another id by then. Counting happens whether or not the descriptor opened,
      // because the error path below uncounts it.
      h->heldId = m.nodes_[ino]->id;
      ++m.openHeld_[h->heldId];
    }
    if (h->fd < 0) {
      const int error = errno;
      releaseHandle(m, ino, *h);
      return void(fuse_reply_err(req, error));
    }
    fi->fh = reinterpret_cast<std::uint64_t>(h.get());
    // Makes the kernel drop pages cached by earlier opens, which may belong to older contents.
    fi->keep_cache = 0;
    // Once the reply has arrived, the kernel's handle owns the object and release() ends it. If it
    // did not arrive, no release will follow, so the counts are given back here.
    if (fuse_reply_open(req, fi) == 0)
      h.release();
    else
      releaseHandle(m, ino, *h);
  }

  // The node of a new (or truncated) file at `name` in `parent`, staged
  // empty and counted as one writer: create() and mknod() share it.
  static int stageNewFile(DomainMount& m, Ino parent, const char* name, bool exclusive, Ino& ino,
                          fs::path& path) {
    if (const int error = m.ensureListed(parent)) return error;
    // The rules for new names apply only if the name is not there yet; an existing file can be
    // rewritten under whatever name it has.
    if (!m.childNamed(parent, name))
      if (const int refused = newEntryErrno(name)) return refused;
    {
      std::lock_guard lock(m.mutex_);
      if (m.domain_.isDisconnected) return EIO;
      if (m.nodes_[parent]->children.count(name) && exclusive) return EEXIST;
    }
    if (const auto existing = m.childNamed(parent, name)) {
      ino = *existing;
    } else {
      std::lock_guard lock(m.mutex_);
      ino = m.nextIno_++;
      // The node gets no id, which marks it as not yet known to the trov: rename() and
      // removeChild() then change only local state. Its parent and entry must agree with the
      // parent's children map, so both sides are set under one lock.
      auto node = std::make_unique<Node>();
      node->parent = parent;
      node->entry = name;
      m.nodes_[ino] = std::move(node);
      m.nodes_[parent]->children[name] = ino;
    }
    return m.stageForWriting(ino, true, path);
  }

  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                     fuse_file_info* fi) {
    auto& m = self(req);
    // The mode may come without type bits, which is taken as a regular file.
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
    Ino ino;
    fs::path path;
    // From here on one writer is counted for the file, so each later exit has to hand a writing
    // handle to releaseHandle or to the kernel.
    if (const int error = stageNewFile(m, parent, name, fi->flags & O_EXCL, ino, path))
      return void(fuse_reply_err(req, error));
    auto h = std::make_unique<Handle>();
    h->writing = true;
    h->dirty = true;
    h->fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (h->fd < 0) {
      const int error = errno;
      releaseHandle(m, ino, *h);
      return void(fuse_reply_err(req, error));
    }
    fuse_entry_param e{};
    {
      std::lock_guard lock(m.mutex_);
      // The entry sent with a create reply counts as a lookup, just as in replyEntry.
      ++m.nodes_[ino]->lookups;
      m.fillAttributes(*m.nodes_[ino], ino, e.attr);
    }
    e.ino = ino;
    e.attr_timeout = kTimeoutSeconds;
    e.entry_timeout = kTimeoutSeconds;
    fi->fh = reinterpret_cast<std::uint64_t>(h.get());
    if (fuse_reply_create(req, &e, fi) == 0)
      h.release();
    else
      releaseHandle(m, ino, *h);
  }

  // Only regular files: the trov holds no devices, pipes or sockets.
  static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    auto& m = self(req);
    if (!S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
    Ino ino;
    fs::path path;
    // Exclusive, since mknod must fail with EEXIST on a name that is taken.
    if (const int error = stageNewFile(m, parent, name, true, ino, path))
      return void(fuse_reply_err(req, error));
    // Stands in for an open file so that releaseHandle drops the writer counted by stageNewFile
    // and passes the file to send().
    Handle none;
    none.writing = true;
    releaseHandle(m, ino, none);  // made and closed at once: an empty file
    replyEntry(req, m, ino);
  }

  // Reads are answered from the held file's descriptor: the kernel moves its
  // pages through a pipe rather than through a copy in this process.
  // Listings always carry their entries' attributes: the kernel's own
  // choice asks for them only in a listing's first request, and `ls -l`
  // then looks up every entry after that one by one.
  static void init(void*, fuse_conn_info* conn) {
    // Asked for only where the kernel offers it: libfuse refuses to start a session that wants a
    // capability the kernel lacks.
    conn->want |= conn->capable & FUSE_CAP_SPLICE_WRITE;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }

  static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
    // The buffer names a descriptor and a position instead of memory. FUSE_BUF_FD_SEEK makes
    // libfuse use `pos`, so parallel reads through one handle do not depend on a shared file
    // offset.
    buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = handle(fi)->fd;
    buffer.buf[0].pos = offset;
    fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
  }

  static void write(fuse_req_t req, fuse_ino_t, const char* bytes, size_t size, off_t offset,
                    fuse_file_info* fi) {
    Handle& h = *handle(fi);
    if (!h.writing) return void(fuse_reply_err(req, EBADF));
    // pwrite takes the offset with the call, so several workers can write through one descriptor.
    // A short write is not an error: the reply carries the count that was written.
    const ssize_t wrote = ::pwrite(h.fd, bytes, size, offset);
    if (wrote < 0) return void(fuse_reply_err(req, errno));
    h.dirty = true;
    fuse_reply_write(req, static_cast<size_t>(wrote));
  }

  // Undoes what opening the handle counted, but does not free the Handle, which stays the
  // caller's. The order matters for a writer: the descriptor is closed and the count lowered
  // before send() is called. That call is made at every writer's close, dirty or not. A descriptor
  // below 0 (an open that failed) is skipped.
  static void releaseHandle(DomainMount& m, Ino ino, Handle& h) {
    if (h.fd >= 0) ::close(h.fd);
    if (h.writing) {
      {
        std::lock_guard lock(m.mutex_);
        if (const auto it = m.nodes_.find(ino); it != m.nodes_.end())
          it->second->writers = std::max(0, it->second->writers - 1);
      }
      m.send(ino);
    } else if (!h.heldId.empty()) {
      std::lock_guard lock(m.mutex_);
      --m.openHeld_[h.heldId];
    }
  }

  static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // Takes back the ownership that open() or create() gave to the kernel; the handle is freed
    // when this callback returns.
    std::unique_ptr<Handle> h(handle(fi));
    // The contents are staged: the upload goes on after close() returns.
    releaseHandle(self(req), ino, *h);
    fuse_reply_err(req, 0);
  }

  // Nothing is buffered here, since each write has already gone to the staged file, and sending
  // starts at release().
  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    // Success means the bytes are on the local disk, not that the trov has them.
    fuse_reply_err(req, ::fdatasync(handle(fi)->fd) == 0 ? 0 : errno);
  }

  // Unlike a new file, a folder is created in the trov before the answer, so its node comes from
  // adopt() with the item the trov returned.
  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto& m = self(req);
    if (const int error = m.ensureListed(parent)) return void(fuse_reply_err(req, error));
    if (m.childNamed(parent, name)) return void(fuse_reply_err(req, EEXIST));
    if (const int refused = newEntryErrno(name)) return void(fuse_reply_err(req, refused));
    BasicFileProviderItem folder;
    {
      std::lock_guard lock(m.mutex_);
      if (m.domain_.isDisconnected) return void(fuse_reply_err(req, EIO));
      folder.parent = FileProviderItemIdentifier(m.nodes_[parent]->id);
    }
    folder.name = trovName(name);
    folder.type = ContentType::folder();
    // The lock was released above, so lookups and listings go on while the provider works.
    const auto ext = m.extension();
    const auto made =
        ProviderCalls::create(*ext, folder, std::nullopt, FileProviderCreateItemOptions::none);
    if (!made.item) return void(fuse_reply_err(req, errnoOf(made.error)));
    Ino ino;
    {
      std::lock_guard lock(m.mutex_);
      ino = m.adopt(made.item, parent, name);
      m.nodes_[ino]->listed = true;  // new and empty
    }
    replyEntry(req, m, ino);
  }

  // Deletes the child in the trov and forgets it here.
  static int removeChild(DomainMount& m, Ino parent, const std::string& name, bool folder) {
    if (const int error = m.ensureListed(parent)) return error;
    const auto child = m.childNamed(parent, name);
    if (!child) return ENOENT;
    std::string id;
    FileProviderItemVersion version;
    {
      // Copies what the provider call needs while the table is locked; the node must not be used
      // through this reference after the block ends.
      std::lock_guard lock(m.mutex_);
      const Node& node = *m.nodes_[*child];
      if (node.folder != folder) return folder ? ENOTDIR : EISDIR;
      if (m.domain_.isDisconnected) return EIO;
      id = node.id;
      if (node.item && node.item->itemVersion()) version = *node.item->itemVersion();
    }
    if (folder) {
      // A folder that was not listed yet would look empty, so it is listed before its children
      // decide on ENOTEMPTY.
      if (const int error = m.ensureListed(*child)) return error;
      std::lock_guard lock(m.mutex_);
      if (!m.nodes_[*child]->children.empty()) return ENOTEMPTY;
    }
    // Without an id the file never reached the trov, and only the local state below has to go.
    if (!id.empty()) {
      const auto ext = m.extension();
      if (const auto error =
              ProviderCalls::remove(*ext, FileProviderItemIdentifier(id), version, false))
        return errnoOf(error);
    }
    std::lock_guard lock(m.mutex_);
    Node& node = *m.nodes_[*child];
    // With a writer still open the staged file stays, and forgetOne keeps a node that has one.
    if (node.staged && node.writers == 0) {
      std::error_code error;
      // The .json file beside the staged one goes first, so a stop between the two removals does
      // not leave it describing a file that is gone. Errors are ignored: the item is already
      // deleted in the trov.
      fs::remove(fs::path(*node.staged) += ".json", error);
      fs::remove(*node.staged, error);
      node.staged.reset();
    }
    m.held_.erase(id);
    // Detached rather than erased here, as the kernel may still hold lookups of the node;
    // forgetOne erases it when the last one is returned.
    m.detach(*child);
    return 0;
  }
  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, removeChild(self(req), parent, name, false));
  }
  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, removeChild(self(req), parent, name, true));
  }

  // Checks the names, clears away an existing target, then either moves the node locally (a file
  // without an id) or has the provider modify the item and adopts the result. Swapping two entries
  // is not supported.
  static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                     const char* newname, unsigned int flags) {
    auto& m = self(req);
    if (flags & RENAME_EXCHANGE) return void(fuse_reply_err(req, EINVAL));
    if (const int refused = newEntryErrno(newname)) return void(fuse_reply_err(req, refused));
    if (const int error = m.ensureListed(parent)) return void(fuse_reply_err(req, error));
    if (const int error = m.ensureListed(newparent)) return void(fuse_reply_err(req, error));
    const auto source = m.childNamed(parent, name);
    if (!source) return void(fuse_reply_err(req, ENOENT));
    if (const auto target = m.childNamed(newparent, newname)) {
      // Source and target are the same node: nothing to do, and going on would delete the very
      // file being renamed.
      if (*target == *source) return void(fuse_reply_err(req, 0));
      if (flags & RENAME_NOREPLACE) return void(fuse_reply_err(req, EEXIST));
      bool folder;
      {
        std::lock_guard lock(m.mutex_);
        // The target's own kind is passed on, so removeChild's file-or-folder check passes; a
        // folder with entries still stops the rename with ENOTEMPTY.
        folder = m.nodes_[*target]->folder;
      }
      if (const int error = removeChild(m, newparent, newname, folder))
        return void(fuse_reply_err(req, error));
    }
    FileProviderItemPtr item;
    std::string newParentId;
    {
      std::lock_guard lock(m.mutex_);
      if (m.domain_.isDisconnected) return void(fuse_reply_err(req, EIO));
      Node& node = *m.nodes_[*source];
      newParentId = m.nodes_[newparent]->id;
      if (node.id.empty()) {  // a new file not yet sent: it goes under its new name
        m.detach(*source);
        node.parent = newparent;
        node.entry = newname;
        m.nodes_[newparent]->children[newname] = *source;
        // The note is written again so that it agrees with the node's new name and parent.
        if (node.staged) m.writeNote(node, newParentId);
        return void(fuse_reply_err(req, 0));
      }
      item = node.item;
    }
    if (!item) return void(fuse_reply_err(req, EIO));
    auto changed = BasicFileProviderItem::copyOf(*item);
    // Tells the provider which fields of the copy changed. Moving a/x to b/x sets only the parent,
    // a/x to a/y only the filename, and a/x to b/y both.
    auto fields = FileProviderItemFields::none;
    if (std::string(name) != newname) {
      changed.name = trovName(newname);
      fields = fields | FileProviderItemFields::filename;
    }
    if (parent != newparent) {
      changed.parent = FileProviderItemIdentifier(newParentId);
      fields = fields | FileProviderItemFields::parentItemIdentifier;
    }
    const auto ext = m.extension();
    const auto result = ProviderCalls::modify(*ext, changed, fields, std::nullopt);
    if (!result.item) return void(fuse_reply_err(req, errnoOf(result.error)));
    std::lock_guard lock(m.mutex_);
    // The source changes its place in the table only after the provider has returned the item; on
    // an error it keeps its old name and folder.
    m.adopt(result.item, newparent, newname);
    fuse_reply_err(req, 0);
  }

  static void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    auto& m = self(req);
    std::string id;
    {
      std::lock_guard lock(m.mutex_);
      const auto it = m.nodes_.find(ino);
      if (it == m.nodes_.end()) return void(fuse_reply_err(req, ENOENT));
      id = it->second->id;
    }
    // Only the user namespace is kept here. Saying so for the others (ACLs,
    // security labels) lets `ls -l` stop asking for them after the first
    // file, where "no such attribute" costs it two requests for every file.
    if (std::strncmp(name, "user.", 5) != 0) return void(fuse_reply_err(req, EOPNOTSUPP));
    if (std::strcmp(name, kIdAttribute) != 0 || id.empty())
      return void(fuse_reply_err(req, ENODATA));
    // The usual xattr protocol: size 0 asks for the length. For an id of 10 bytes, size 0 is
    // answered with 10, size 4 with ERANGE, and size 10 or more with the bytes, without a closing
    // NUL.
    if (size == 0) return void(fuse_reply_xattr(req, id.size()));
    if (size < id.size()) return void(fuse_reply_err(req, ERANGE));
    fuse_reply_buf(req, id.data(), id.size());
  }
  static void listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
    // The list format ends each name with a NUL, hence the + 1: 12 characters give 13 bytes.
    const std::string names(kIdAttribute, std::strlen(kIdAttribute) + 1);
    if (size == 0) return void(fuse_reply_xattr(req, names.size()));
    if (size < names.size()) return void(fuse_reply_err(req, ERANGE));
    fuse_reply_buf(req, names.data(), names.size());
  }

  // Fixed figures, not measurements: 2^32 blocks of 4096 bytes are 16 TiB, all reported free, so
  // programs that check the space before copying go ahead. The ULL matters, as shifting a 32-bit
  // int by 32 is undefined.
  static void statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks = st.f_bfree = st.f_bavail = 1ULL << 32;
    st.f_files = st.f_ffree = 1ULL << 32;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
  }

  // No exception may leave a callback: libfuse would end the whole
  // session and every mount of the host with it. Each request that throws
  // is logged and answered EIO; the callbacks reply last, so a throw never
  // comes after a reply.
  template <auto Callback>
  struct Guarded;
  // Deduces the argument list from the callback itself, so Guarded<lookup>::call has exactly the
  // signature libfuse expects in that slot and no wrapper has to be written by hand.
  template <class... Args, void (*Callback)(fuse_req_t, Args...)>
  struct Guarded<Callback> {
    static void call(fuse_req_t req, Args... args) {
      try {
        Callback(req, args...);
      } catch (const std::exception& error) {
        failed(req, error.what());
      } catch (...) {
        failed(req, "an unknown error");
      }
    }
  };
  static void failed(fuse_req_t req, const std::string& what) {
    self(req).logLine("a request failed: " + what);
    fuse_reply_err(req, EIO);
  }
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

  static fuse_lowlevel_ops table() {
    // Zeroed first: an operation left null is one libfuse handles itself, mostly by answering
    // ENOSYS. init is set without a guard because it receives no request that could be answered.
    fuse_lowlevel_ops ops{};
    ops.lookup = Guarded<lookup>::call;
    ops.forget = Quiet<forget>::call;
    ops.forget_multi = Quiet<forgetMulti>::call;
    ops.getattr = Guarded<getattr>::call;
    ops.setattr = Guarded<setattr>::call;
    ops.init = init;
    ops.opendir = Guarded<opendir>::call;
    ops.releasedir = Guarded<releasedir>::call;
    ops.readdir = Guarded<readdir>::call;
    ops.readdirplus = Guarded<readdirplus>::call;
    ops.open = Guarded<open>::call;
    ops.create = Guarded<create>::call;
    ops.mknod = Guarded<mknod>::call;
    ops.read = Guarded<read>::call;
    ops.write = Guarded<write>::call;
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
};

int DomainMount::Callbacks::errnoOf(const std::optional<ProviderError>& error) {
  // A failed call that names no error still becomes EIO; 0 would tell the kernel that it
  // succeeded.
  return error ? providerErrno(*error) : EIO;
}

// Clears a dead mount, mounts the folder, and only then starts the two threads: the session loop
// that serves requests and the loop that follows changes. Throws FileError if the session or the
// mount fails, with session_ null again.
void DomainMount::mount() {
  const auto& folder = domain_.visibleFolder;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN) {
    // A host that was killed left its mount behind.
    ::umount2(folder.c_str(), MNT_DETACH);
    logLine("cleared a dead mount at " + folder.string());
  }
  createFolder(folder, 0700);
  static const fuse_lowlevel_ops ops = Callbacks::table();
  const std::string fsname = "fsname=trov:" + domain_.identifier;
  const char* argv[] = {"TrovFinder",   "-o", fsname.c_str(),       "-o",
                        "subtype=trov", "-o", "default_permissions"};
  // The count must match argv, whose first element is the program name. default_permissions has
  // the kernel check modes and owners itself, which is why no callback here checks access.
  fuse_args args = FUSE_ARGS_INIT(7, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  // Parsing hands back what is left of the arguments in memory of its own.
  fuse_opt_free_args(&args);
  if (!session_) throw FileError("Could not start a FUSE session", EIO);
  if (fuse_session_mount(session_, folder.c_str()) != 0) {
    fuse_session_destroy(session_);
    // A null session_ is what makes a later unmount() return early.
    session_ = nullptr;
    throw FileError("Could not mount " + folder.string(), EPERM);
  }
  logLine("mounted at " + folder.string());
  loop_ = std::jthread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(options_.threads));
    // Up to 4 idle workers are kept for the next requests; the number working at once is bounded
    // by options_.threads.
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
  });
  changes_ = std::jthread([this](std::stop_token stop) { changesLoop(stop); });
}

// Stops the changes loop first, then the session. It can be called without a mount or a second
// time: a joined thread is no longer joinable, and a null session_ ends the call.
void DomainMount::unmount() {
  if (changes_.joinable()) {
    changes_.request_stop();
    {
      // Notified under the mutex, so the wake-up cannot fall between the loop's check of its
      // condition and its wait.
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
    changes_.join();
  }
  if (!session_) return;
  fuse_session_exit(session_);
  // Unmounting ends the workers' reads of /dev/fuse.
  fuse_session_unmount(session_);
  // The workers use the session until the loop returns, so it is joined before the session is
  // destroyed.
  if (loop_.joinable()) loop_.join();
  fuse_session_destroy(session_);
  session_ = nullptr;
  logLine("unmounted " + domain_.visibleFolder.string());
}

}  // namespace trov
