#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderExtension.hpp"
#include "Platform/Json.hpp"
#include "TrovProvider/DomainRegistry.hpp"

namespace trov {

// What tells an item the trov lands late, and the folders it makes again
// for it, from everything else in the trov.
//
// The trov lands an upload at the path it began with whenever its finish
// reaches it: after its answer was lost, after the host that sent it was
// killed, after a program here moved its folder away. Where a folder of
// that path has moved, the trov makes it again. So the first uploads whose
// item the table has not seen are awaited (their digest, path and the
// folders above them then), whatever the host they came from; and the
// folders programs here made are known, so that a folder made again by the
// trov is told from one a program made at that path since.
//
// Kept in two small files of the domain's state folder, for later hosts.
// Not locked: the node table's lock guards it.
class LateLandings {
 public:
  using FirstUpload = DomainRegistry::FirstUpload;
  struct Awaited {
    FirstUpload upload;
    std::string key;  // of the notes of the node that sent it
    // Starts that looked along its path (see toLookFor); and whether this
    // one has, or needs not (this host awaits it from before its feed).
    int looks = 0;
    bool looked = false;
    // A program's mkdir, not an upload: with no digest, only its path
    // tells it, so it is awaited only until `until` (seconds since 1970).
    bool folder = false;
    std::int64_t until = 0;
  };

  // Reads what earlier hosts kept in `folder`, and keeps it there from now
  // on; `now` in seconds since 1970.
  void keepIn(const std::filesystem::path& folder, std::int64_t now);
  // Its files are written by `put`'s work (in the order put), not at once:
  // the node table's, so that they keep their order with its notes.
  void writeThrough(std::function<void(std::function<void()>)> put) { put_ = std::move(put); }

  // `earlier`: an earlier host's, which may have landed before this host
  // began to read the feed.
  // Kept in the file at once unless `saveNow` is false (then by `save`).
  void await(const std::string& key, const FirstUpload& upload, bool earlier, bool saveNow = true);
  bool awaiting() const { return !awaited_.empty(); }
  // The awaited upload an item of these bytes at this path (from the top
  // of the trov) is, taken from those awaited.
  std::optional<Awaited> take(const std::string& sha256, const std::string& path);
  // Whether such an item is awaited (left where it is).
  bool awaits(const std::string& sha256, const std::string& path) const;
  // The node's upload of these bytes at this path (from the top of the
  // trov) is an item the table knows.
  void forget(const std::string& key, const std::string& sha256, const std::string& path);
  // A program's mkdir on its way to the trov, at `made.path`. Written as
  // each mkdir is sent, so appended to a file of its own, not flushed: it
  // is for a killed host's mkdir, which the trov carries out soon after.
  void awaitFolder(const FirstUpload& made, std::int64_t until);
  // The awaited mkdir a folder at this path (from the top of the trov) is,
  // taken from those awaited; `now` in seconds since 1970.
  std::optional<Awaited> takeFolder(const std::string& path, std::int64_t now);
  // The mkdir at this path (under the domain's top) was answered.
  void forgetFolder(const std::string& path);
  // The paths (under the domain's top) of earlier hosts' uploads to look
  // along once: what landed before this host read the feed is not in it.
  // Each is looked for at a few starts; after that only the feed shows it.
  std::vector<std::string> toLookFor() const;
  // The look along `path` was made.
  void lookedAt(const std::string& path);

  // A folder a program here made (or was answered with, making one).
  void madeHere(const std::string& id);
  bool wasMadeHere(const std::string& id) const { return madeHere_.count(id) > 0; }

  // Folders of the trov's feed the table does not know, kept for a while:
  // the folders above an item that lands late come before it.
  void sawFolder(const FileProviderItemPtr& item);
  FileProviderItemPtr seenFolder(const std::string& id) const;

  void save();

 private:
  void write(std::function<void()> work);
  static Json askedLine(const Awaited& each);
  void readAsked(std::int64_t now);
  // Writes the mkdirs' file afresh with those still awaited.
  void rewriteAsked();
  // Appends one line to the mkdirs' file, written afresh now and then.
  void asked(const Json& line);

  std::function<void(std::function<void()>)> put_;
  std::filesystem::path folder_;  // empty: kept in memory only
  std::vector<Awaited> awaited_;
  std::vector<Awaited>::const_iterator awaitedAt(const std::string& sha256,
                                                 const std::string& path) const;
  std::size_t askedLines_ = 0;  // in the mkdirs' file
  std::set<std::string> madeHere_;
  std::deque<std::string> madeOrder_;
  std::map<std::string, FileProviderItemPtr> seen_;
  std::deque<std::string> seenOrder_;
};

}  // namespace trov
