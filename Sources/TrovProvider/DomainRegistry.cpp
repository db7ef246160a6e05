/*
 * Keeps the registered domains as one JSON file each in a state folder, along with notes about
 * files and changes not yet sent. add, change and remove take the lock file before they read, so
 * their read and write form one step; find and domains read without it and rely on files being
 * replaced atomically. The note functions turn an UnsentNote into JSON and back, and readUnsent
 * gathers a whole folder of them. remove uses those notes to give unsent files their names back
 * before it clears the domain away.
 */
#include "TrovProvider/DomainRegistry.hpp"

#include <algorithm>
#include <cerrno>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Platform/Problems.hpp"
#include "TrovProvider/EntryNames.hpp"
#include "TrovProvider/LocalNames.hpp"

namespace fs = std::filesystem;

namespace trov {
namespace {

constexpr std::int64_t kFileNoSuchFile = 4;
constexpr std::int64_t kFileExists = 516;

ProviderError cocoa(std::int64_t code, std::string sentence) {
  return ProviderError(std::string(ProviderError::cocoaDomain), code, std::move(sentence));
}

// A stored file that does not read is passed over; it is named once per
// process, however often it is read again.
void notOurs(const fs::path& file, std::string_view what, std::string_view why) {
  // The reason is part of the line, so a file that later fails in another way is named again.
  const std::string line = file.string() + " " + std::string(what) + ": " + std::string(why);
  reportProblemOnce("domains", line, line);
}

// A plain file at this path counts as taken, since it is neither missing nor an empty folder.
bool emptyOrMissing(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return true;
  return fs::is_directory(folder, error) && fs::is_empty(folder, error);
}

}  // namespace

DomainRegistry::DomainRegistry(fs::path state, fs::path visibleParent)
    : state_(std::move(state)), visibleParent_(std::move(visibleParent)) {}

DomainRegistry DomainRegistry::standard() {
  const auto folders = Folders::fromEnvironment();
  // An unset and an empty HOME are treated alike: the visible parent is then /Trov.
  const char* home = std::getenv("HOME");
  return DomainRegistry(folders.stateHome / "trov" / "domains",
                        fs::path(home && *home ? home : "/") / "Trov");
}

fs::path DomainRegistry::fileOf(const std::string& identifier) const {
  // The identifier names a folder as well as a file, so "." and ".." must not pass; the leading
  // dot rules them out. At 200 bytes, ".json" makes 205, within the usual limit of 255 for a file
  // name.
  if (!isUsableName(identifier) || identifier.front() == '.' || identifier.size() > 200)
    throw cocoa(ProviderError::fileWriteInvalidFileName,
                "\"" + identifier + "\" cannot name a domain.");
  return state_ / (identifier + ".json");
}

// Null stands for a missing file as well as for one that does not decode, so callers cannot tell
// the two apart. A missing flag takes its default, enabled and connected; a missing folder, name
// or order makes the record unreadable.
std::optional<RegisteredDomain> DomainRegistry::read(const fs::path& file) const {
  const auto bytes = readFile(file);
  if (!bytes) return std::nullopt;
  try {
    const Json json = json::parse(*bytes);
    RegisteredDomain d;
    d.identifier = json::required<std::string>(json, "identifier");
    d.displayName = json::required<std::string>(json, "displayName");
    d.userEnabled = json::optional<bool>(json, "userEnabled").value_or(true);
    d.isDisconnected = json::optional<bool>(json, "isDisconnected").value_or(false);
    d.disconnectedReason = json::optional<std::string>(json, "disconnectedReason").value_or("");
    d.visibleFolder = json::required<std::string>(json, "visibleFolder");
    d.materialisedFolder = json::required<std::string>(json, "materialisedFolder");
    d.unsentFolder = json::required<std::string>(json, "unsentFolder");
    d.order = json::required<std::int64_t>(json, "order");
    return d;
  } catch (const JsonDecodeError& e) {
    notOurs(file, "is not a domain", e.what());
    return std::nullopt;
  }
}

void DomainRegistry::write(const RegisteredDomain& d) const {
  const Json json = {{"identifier", d.identifier},
                     {"displayName", d.displayName},
                     {"userEnabled", d.userEnabled},
                     {"isDisconnected", d.isDisconnected},
                     {"disconnectedReason", d.disconnectedReason},
                     {"visibleFolder", d.visibleFolder.string()},
                     {"materialisedFolder", d.materialisedFolder.string()},
                     {"unsentFolder", d.unsentFolder.string()},
                     {"order", d.order}};
  // Replaced in one step, so a reader without the lock finds the old record or the new one, not
  // half of either.
  writeFileAtomically(fileOf(d.identifier), json.dump(2) + "\n", 0600);
}

std::vector<RegisteredDomain> DomainRegistry::domains() const {
  std::vector<RegisteredDomain> all;
  std::error_code error;
  // With the error code, a state folder that does not exist yet gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(state_, error)) {
    if (entry.path().extension() != ".json") continue;
    if (auto domain = read(entry.path())) all.push_back(std::move(*domain));
  }
  // A directory lists its entries in no set order; the identifier settles equal orders, so the
  // result is the same each time.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.order != b.order ? a.order < b.order : a.identifier < b.identifier;
  });
  return all;
}

std::optional<RegisteredDomain> DomainRegistry::find(const std::string& identifier) const {
  return read(fileOf(identifier));
}

RegisteredDomain DomainRegistry::add(const std::string& identifier,
                                     const std::string& displayName) {
  // Comes before anything is created, so an identifier that is refused leaves no trace on disk.
  const auto file = fileOf(identifier);
  createFolder(state_, 0700);
  // The lock file lives in the state folder, which therefore has to exist first. The lock is held
  // until the function returns, so no two callers can pick the same folder or order.
  const auto lock = FileLock::acquire(state_ / ".lock");
  const auto all = domains();
  // Adding a domain that is registered already keeps it, with its folder and
  // what it holds, under the name given now: the application adds its domain
  // at every start.
  const auto same = std::find_if(all.begin(), all.end(),
                                 [&](const auto& d) { return d.identifier == identifier; });
  if (same != all.end()) {
    RegisteredDomain d = *same;
    if (d.displayName == displayName) return d;
    // Just the shown name changes: a domain added as "Work" and now called "Office" keeps its
    // folder "Work".
    d.displayName = displayName;
    write(d);
    return d;
  }
  RegisteredDomain d;
  d.identifier = identifier;
  d.displayName = displayName;
  std::string folderName = entryName(displayName);
  // A display name that gives no fitting folder name falls back to the identifier, which fileOf
  // has already checked.
  if (folderName.size() > 255 || folderName == "%") folderName = identifier;
  d.visibleFolder = visibleParent_ / folderName;
  // Looking at the disk is not enough: another domain's folder may be missing or empty right now
  // and would seem free.
  const bool ours = std::any_of(all.begin(), all.end(), [&](const auto& other) {
    return other.visibleFolder == d.visibleFolder;
  });
  if (ours || !emptyOrMissing(d.visibleFolder))
    throw cocoa(kFileExists, "The folder " + d.visibleFolder.string() + " already exists.");
  d.materialisedFolder = state_ / identifier / "materialised";
  d.unsentFolder = state_ / identifier / "unsent";
  d.order = 1;
  // One more than the highest order in use: with 1 and 4 taken the new domain gets 5, and the
  // first domain of all gets 1. Gaps left by removed domains are not filled.
  for (const auto& other : all) d.order = std::max(d.order, other.order + 1);
  // The folders come before the record, so a failure here leaves no registered domain that lacks
  // them. The visible folder is not created here.
  createFolder(d.materialisedFolder, 0700);
  createFolder(d.unsentFolder, 0700);
  write(d);
  return d;
}

RegisteredDomain DomainRegistry::change(const std::string& identifier,
                                        const std::function<void(RegisteredDomain&)>& edit) {
  const auto file = fileOf(identifier);
  createFolder(state_, 0700);
  const auto lock = FileLock::acquire(state_ / ".lock");
  // Read again under the lock, so that the edit starts from the latest record and does not undo
  // another process's change.
  auto domain = read(file);
  if (!domain) throw cocoa(kFileNoSuchFile, "There is no domain \"" + identifier + "\".");
  const auto keep = *domain;
  // An edit that throws leaves the stored record as it was, because nothing is written until
  // afterwards.
  edit(*domain);
  domain->identifier = keep.identifier;  // the file's name says which domain it is
  domain->order = keep.order;
  write(*domain);
  return *domain;
}

// Returns the folder the unsent files were moved to, or null when none had to be kept. After the
// record is read, most steps collect their failure in an error code and go on, so one stubborn
// file does not keep the domain registered.
std::optional<fs::path> DomainRegistry::remove(const std::string& identifier) {
  const auto file = fileOf(identifier);
  createFolder(state_, 0700);
  const auto lock = FileLock::acquire(state_ / ".lock");
  const auto domain = read(file);
  if (!domain) throw cocoa(kFileNoSuchFile, "There is no domain \"" + identifier + "\".");
  std::optional<fs::path> kept;
  std::error_code error;
  for (const auto& [staged, note] : unsent(domain->unsentFolder)) {
    // The folder is made at the first unsent file, so a domain without one leaves no empty folder
    // behind.
    if (!kept) {
      // For "home" this tries "home", "home 2" and so on up to "home 999", so files kept from an
      // earlier removal are not mixed with these.
      for (int n = 1; n < 1000 && !kept; ++n) {
        const fs::path candidate =
            state_ / "unsent" / (identifier + (n > 1 ? " " + std::to_string(n) : ""));
        if (!fs::exists(candidate, error)) kept = candidate;
      }
      // With no free name the staged files stay in place, and the check for an empty folder at the
      // end spares them.
      if (!kept) break;
      createFolder(*kept, 0700);
    }
    std::string name = entryName(note.name);
    // The limit of 200 leaves room for the number that may be added below.
    if (name == "%" || name.size() > 200) name = "unnamed";
    fs::path target = *kept / name;
    // Two unsent files may share a name: the second "a.txt" becomes "a.txt (2)".
    for (int n = 2; fs::exists(target, error); ++n)
      target = *kept / (name + " (" + std::to_string(n) + ")");
    fs::rename(staged, target, error);
    if (error) continue;  // left where it was, with its note
    // The note goes after the file has moved; until then it is what ties the staged file to its
    // real name.
    fs::remove(noteFile(staged), error);
  }
  // Removals and renames the trov has yet to follow end with the domain.
  std::vector<fs::path> changes;
  // Collected first and removed afterwards, because removing entries while a directory is being
  // listed makes the listing unreliable.
  for (const auto& entry : fs::directory_iterator(domain->unsentFolder, error))
    if (changeNoteKey(entry.path())) changes.push_back(entry.path());
  for (const auto& note : changes) fs::remove(note, error);
  // From here on the domain is no longer registered; an interruption later leaves stray folders,
  // not a record that points at missing ones.
  fs::remove(file, error);
  // The materialised copies are the trov's and can be read again; unsent
  // files that could not be moved stay.
  fs::remove_all(domain->materialisedFolder, error);
  fs::remove_all(spareFolder(*domain), error);
  fs::remove_all(readyFolder(*domain), error);
  // What the host kept of the domain beside those folders ends with it.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(domain->unsentFolder.parent_path(), error))
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  for (const auto& file : files) fs::remove(file, error);
  // A staged file that could not be moved, or whose note could not be read, is still in here and
  // keeps the folder. The plain remove also spares the parent folder if something is left in it.
  if (fs::is_empty(domain->unsentFolder, error)) {
    fs::remove(domain->unsentFolder, error);
    fs::remove(domain->unsentFolder.parent_path(), error);
  }
  return kept;
}

namespace {

// Ends in ".json" like the note of a staged file, so a name has to be tested for this longer
// ending first.
constexpr std::string_view kChangeNoteEnd = ".change.json";

// Must stay in step with noteIn. A note without a key gets the five basic fields; one with a key
// adds the rest, leaving out replaces, moving, ifEmpty and begun when they are empty or false,
// which noteIn reads back as just that.
Json noteJson(const DomainRegistry::UnsentNote& note) {
  Json json = {{"name", note.name},
               {"parent", note.parent},
               {"id", note.id},
               {"contentVersion", note.contentVersion},
               {"metadataVersion", note.metadataVersion}};
  if (!note.key.empty()) {
    json["key"] = note.key;
    json["seq"] = note.seq;
    json["removed"] = note.removed;
    json["folder"] = note.folder;
    json["atParent"] = note.atParent;
    json["atName"] = note.atName;
    json["sent"] = note.sent;
    if (!note.replaces.empty()) json["replaces"] = note.replaces;
    if (note.moving) json["moving"] = true;
    if (note.ifEmpty) json["ifEmpty"] = true;
    if (!note.begun.empty()) {
      Json begun = Json::array();
      for (const auto& upload : note.begun)
        begun.push_back(
            {{"sha256", upload.sha256}, {"path", upload.path}, {"folders", upload.folders}});
      json["begun"] = std::move(begun);
    }
  }
  return json;
}

// `file`: the staged file the note is beside (none for a change note).
std::optional<DomainRegistry::UnsentNote> noteIn(const fs::path& noteFile,
                                                 const fs::path& file = {}) {
  const auto bytes = readFile(noteFile);
  if (!bytes) return std::nullopt;
  try {
    const Json json = json::parse(*bytes);
    // Notes are written over spare files (see SpareFiles): after a crash of
    // the computer one may hold another file's old note.
    if (const auto of = json::optional<std::string>(json, "file");
        of && !file.empty() && *of != file.filename().string()) {
      notOurs(noteFile, "is not the note of its file", "it names " + *of);
      return std::nullopt;
    }
    // A field that is absent reads as empty, which matches the fields noteJson leaves out.
    const auto text = [&](std::string_view key) {
      return json::optional<std::string>(json, key).value_or("");
    };
    // The values are given by position, so their order has to follow the order of the fields in
    // UnsentNote.
    DomainRegistry::UnsentNote note{json::required<std::string>(json, "name"),
                                    json::required<std::string>(json, "parent"), text("id"),
                                    text("contentVersion"), text("metadataVersion")};
    note.key = text("key");
    note.seq = json::optional<std::uint64_t>(json, "seq").value_or(0);
    note.removed = json::optional<bool>(json, "removed").value_or(false);
    note.folder = json::optional<bool>(json, "folder").value_or(false);
    note.atParent = text("atParent");
    note.atName = text("atName");
    note.replaces = text("replaces");
    note.moving = json::optional<bool>(json, "moving").value_or(false);
    note.sent =
        json::optional<std::vector<std::string>>(json, "sent").value_or(std::vector<std::string>{});
    note.ifEmpty = json::optional<bool>(json, "ifEmpty").value_or(false);
    // A begun that is not an array is ignored, but an entry without its sha256 or path makes the
    // whole note unreadable.
    if (const auto begun = json.find("begun"); begun != json.end() && begun->is_array())
      for (const auto& upload : *begun)
        note.begun.push_back({json::required<std::string>(upload, "sha256"),
                              json::required<std::string>(upload, "path"),
                              json::optional<std::vector<std::string>>(upload, "folders")
                                  .value_or(std::vector<std::string>{})});
    return note;
  } catch (const JsonDecodeError& e) {
    notOurs(noteFile, "is not a note of an unsent file", e.what());
    return std::nullopt;
  }
}

}  // namespace

void DomainRegistry::writeNote(const fs::path& file, const UnsentNote& note, Lasting lasting) {
  writeFileAtomically(noteFile(file), noteText(note, file), 0600, lasting);
}

std::string DomainRegistry::noteText(const UnsentNote& note, const fs::path& file) {
  Json json = noteJson(note);
  // The staged file's name is what noteIn compares on reading. A change note has no such file and
  // is written without the field.
  if (!file.empty()) json["file"] = file.filename().string();
  return json.dump() + "\n";
}

fs::path DomainRegistry::noteFile(const fs::path& file) {
  // Appended, not exchanged for the old extension: "a.txt" gets "a.txt.json", so it does not share
  // a note with "a.pdf".
  return fs::path(file) += ".json";
}

fs::path DomainRegistry::spareFolder(const RegisteredDomain& domain) {
  // Beside the unsent folder and not in it, so readUnsent does not take spare notes for notes in
  // use; readyFolder follows the same rule.
  return domain.unsentFolder.parent_path() / "spare-notes";
}

fs::path DomainRegistry::readyFolder(const RegisteredDomain& domain) {
  return domain.unsentFolder.parent_path() / "ready-files";
}

std::optional<DomainRegistry::UnsentNote> DomainRegistry::readNote(const fs::path& file) {
  return noteIn(noteFile(file), file);
}

void DomainRegistry::writeChangeNote(const fs::path& folder, const UnsentNote& note,
                                     Lasting lasting) {
  // The file is named after note.key, so the key must not be empty: changeNoteKey does not
  // recognise a bare ".change.json".
  writeFileAtomically(changeNoteFile(folder, note.key), noteText(note), 0600, lasting);
}

fs::path DomainRegistry::changeNoteFile(const fs::path& folder, const std::string& key) {
  return folder / (key + std::string(kChangeNoteEnd));
}

std::optional<std::string> DomainRegistry::changeNoteKey(const fs::path& file) {
  const std::string name = file.filename().string();
  // "k1.change.json" gives "k1"; a name that is nothing but the ending has no key and is turned
  // down by the size test.
  if (name.size() <= kChangeNoteEnd.size() || !name.ends_with(kChangeNoteEnd)) return std::nullopt;
  return name.substr(0, name.size() - kChangeNoteEnd.size());
}

std::vector<DomainRegistry::UnsentNote> DomainRegistry::changeNotes(const fs::path& folder) {
  // Reads the whole folder, staged files included, as unsent does; a caller that wants both lists
  // gets them from one readUnsent.
  return readUnsent(folder).changeNotes;
}

std::vector<std::pair<fs::path, DomainRegistry::UnsentNote>> DomainRegistry::unsent(
    const fs::path& folder) {
  return readUnsent(folder).unsent;
}

// Sorts one listing of the folder into three lists: files holds each path met, unsent the staged
// files with a readable note, changeNotes the valid change notes. A folder that cannot be opened
// gives empty lists.
DomainRegistry::UnsentFolder DomainRegistry::readUnsent(const fs::path& folder,
                                                        std::stop_token stop) {
  UnsentFolder all;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // The assignment is meant: cut ends up true when a stop broke off the listing, and the lists
    // are then incomplete though still sorted.
    if ((all.cut = stop.stop_requested())) break;
    // The reference points into the vector, which does not grow again until the next turn of the
    // loop.
    const fs::path& file = all.files.emplace_back(entry.path());
    if (const auto key = changeNoteKey(file)) {
      // A note is named after its key; one that says otherwise is not one.
      if (auto note = noteIn(file); note && note->key == *key)
        all.changeNotes.push_back(std::move(*note));
    } else if (file.extension() != ".json") {
      if (auto note = readNote(file)) all.unsent.emplace_back(file, std::move(*note));
    }
  }
  // By name: comparing paths part by part would take most of a start with many notes.
  std::sort(all.unsent.begin(), all.unsent.end(),
            [](const auto& a, const auto& b) { return a.first.native() < b.first.native(); });
  // Keys give a repeatable order, which the directory listing does not.
  std::sort(all.changeNotes.begin(), all.changeNotes.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return all;
}

}  // namespace trov
