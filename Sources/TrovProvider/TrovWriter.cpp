/*
 * Carries out each change through the service, then asks the service for the resulting record and
 * returns that, not one pieced together here. New names are checked before the first call;
 * transfers go through the uploader. Failed calls are handled in two ways: the read-backs and the
 * folder making run under Patience, while a name clash is met by a loop that takes another name.
 * Binning does neither: one call, and its error goes straight to the caller. The uploader's
 * sleeper is dereferenced for the pauses, so it must be set before these methods run.
 */
#include "TrovProvider/TrovWriter.hpp"

#include <sys/stat.h>

#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/LocalNames.hpp"
#include "TrovProvider/Names.hpp"
#include "TrovProvider/Patience.hpp"

namespace trov {

TrovWriter::TrovWriter(std::shared_ptr<TrovAPI> client) : api(client), uploader(client) {}

TrovItem TrovWriter::makeFolder(const std::string& name, const TrovItem& parent,
                                std::stop_token stop) const {
  checkUsableName(name);
  const std::string path = parent.child(name);
  // One patience for the whole making: the create and the read-back share
  // its three tries, and a try after the first knows what earlier ones did.
  int attempt = 0;
  std::optional<std::string> made;  // where the service said it made the folder
  return Patience::run(
      [&]() -> TrovItem {
        // The count and `made` live outside the lambda because Patience runs it afresh on each
        // try. If try 1 makes the folder and the read below fails, try 2 finds `made` set and only
        // reads.
        ++attempt;
        if (!made) {
          try {
            made = api->createFolder(path, stop);
          } catch (const TrovAPIError& e) {
            // An earlier try may have made the folder and lost only its answer.
            if (!e.isNameTaken() || attempt == 1) throw;
            TrovItem there = api->item(path, stop);
            // A file there cannot be the folder an earlier try made, so the clash is reported
            // after all.
            if (!there.isDir) throw e;
            return there;
          }
        }
        return api->item(*made, stop);
      },
      stop, *uploader.sleeper);
}

TrovItem TrovWriter::upload(const std::filesystem::path& file, const std::string& name,
                            const TrovItem& parent, bool replace,
                            const std::shared_ptr<Progress>& progress, std::stop_token stop) const {
  checkUsableName(name);
  std::string current = name;
  // Each round sends under one name and ends in a return, a throw or the next name. With tries at
  // five, a clash in round 5 rethrows that round's error.
  for (int attempt = 1;; ++attempt) {
    const std::string path = parent.child(current);
    // Keeps the clash beyond its catch block, so it can still be thrown once the look at what
    // stands there is done.
    std::exception_ptr taken;
    try {
      uploader.send(file, path, replace, progress, stop);
      return Patience::run([&] { return readBack(current, parent, path, stop); }, stop,
                           *uploader.sleeper);
    } catch (const TrovAPIError& e) {
      // With `replace` the caller means this very path, so a clash there is an error and no other
      // name is tried.
      if (!e.isNameTaken() || replace) throw;
      taken = std::current_exception();
    }
    // Null means the entry that clashed has gone since; the loop then moves on to the next name
    // just as for a different file.
    const auto there = Patience::run([&] { return readBackOrNil(current, parent, path, stop); },
                                     stop, *uploader.sleeper);
    if (there && isTheSameFile(*there, file)) return *there;
    if (attempt >= Names::tries) std::rethrow_exception(taken);
    current = Names::next(current);
  }
}

TrovItem TrovWriter::replaceContents(const TrovItem& item, const std::filesystem::path& file,
                                     const std::shared_ptr<Progress>& progress,
                                     std::stop_token stop) const {
  uploader.send(file, item.path, true, progress, stop);
  // Asks by id, which needs no parent or name.
  return Patience::run([&] { return api->item(item.id, stop); }, stop, *uploader.sleeper);
}

TrovItem TrovWriter::relocate(const TrovItem& item, const std::optional<TrovItem>& into,
                              const std::optional<std::string>& named, std::stop_token stop) const {
  if (named) checkUsableName(*named);
  // Follows the item from call to call: each move or rename answers with the new path, and the
  // next call must start from that one, as `item.path` is out of date by then.
  std::string currentPath = item.path;
  // An item whose parent is not known is moved even if it may already be there.
  if (into && (!item.parent || into->id != *item.parent)) {
    std::string currentName = item.name;
    for (int attempt = 1;; ++attempt) {
      try {
        currentPath = api->move(currentPath, into->path, stop);
        break;
      } catch (const TrovAPIError& e) {
        if (!e.isNameTaken() || attempt >= Names::tries) throw;
      }
      // Something of that name is in the destination: take the next
      // numbered name where the item is, then move again.
      currentName = Names::next(currentName);
      currentPath = api->rename(currentPath, currentName, stop);
    }
  }
  // Byte for byte, as the trov and the file system compare names: a name
  // spelt in another Unicode normalisation is another name, and lands.
  if (named && *named != item.name) {
    // Starts from the name asked for, not from a numbered one that a clash in the move may have
    // left on the item.
    std::string wanted = *named;
    for (int attempt = 1;; ++attempt) {
      try {
        currentPath = api->rename(currentPath, wanted, stop);
        break;
      } catch (const TrovAPIError& e) {
        if (!e.isNameTaken() || attempt >= Names::tries) throw;
      }
      wanted = Names::next(wanted);
    }
  }
  return Patience::run([&] { return api->item(item.id, stop); }, stop, *uploader.sleeper);
}

void TrovWriter::bin(const TrovItem& item, std::stop_token stop) const {
  api->bin(item.path, stop);
}

// Asks for the name inside the parent first. A found child is the answer, a plain "none" becomes a
// 404 error, and only another kind of answer leads to asking by path.
TrovItem TrovWriter::readBack(const std::string& name, const TrovItem& parent,
                              const std::string& path, std::stop_token stop) const {
  const ChildAnswer answer = api->child(parent.id, name, stop);
  if (const auto* found = answer.as<ChildAnswer::Child>()) return found->item;
  if (answer.as<ChildAnswer::None>())
    throw TrovAPIError::server(404, name + " is not in the trov.");
  return api->item(path, stop);
}

std::optional<TrovItem> TrovWriter::readBackOrNil(const std::string& name, const TrovItem& parent,
                                                  const std::string& path,
                                                  std::stop_token stop) const {
  try {
    return readBack(name, parent, path, stop);
  } catch (const TrovAPIError& e) {
    // Only "gone" turns into null. Other errors go on to Patience, so a question that failed is
    // not mistaken for a free name.
    if (e.isGone()) return std::nullopt;
    throw;
  }
}

bool TrovWriter::isTheSameFile(const TrovItem& item, const std::filesystem::path& file) {
  // Without a hash from the service there is nothing to compare, so the file counts as different.
  if (item.isDir || item.sha256.empty()) return false;
  struct stat info {};
  // A file that cannot be looked up gets -1, which matches no real size. Comparing sizes first
  // spares reading the whole file when they differ.
  const std::int64_t localSize =
      ::stat(file.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
  if (localSize != item.size) return false;
  try {
    return FileHasher::sha256Of(file) == item.sha256;
  } catch (const std::exception&) {
    return false;  // an unreadable file is not the same file
  }
}

}  // namespace trov
