#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Files.hpp"

namespace trov {

// One domain as this computer keeps it: what the application registered
// and where the host shows it and keeps its files.
struct RegisteredDomain {
  std::string identifier;
  std::string displayName;
  bool userEnabled = true;
  bool isDisconnected = false;
  std::string disconnectedReason;            // shown while disconnected
  std::filesystem::path visibleFolder;       // where the person sees the trov
  std::filesystem::path materialisedFolder;  // downloaded contents
  std::filesystem::path unsentFolder;        // written contents not yet sent
  std::int64_t order = 0;                    // registrations count up

  bool operator==(const RegisteredDomain&) const = default;
};

// The file-manager domains of one person: one JSON file per domain in a
// state folder, every change made under the folder's lock, so the
// application and the host (two processes) can change it at once and lose
// nothing. Methods throw ProviderError with the Cocoa domain for what the
// caller did wrong (516 for a domain that exists, 4 for one that does not)
// and FileError when the folder cannot be written.
class DomainRegistry {
 public:
  // `state`: where the domain files live; `visibleParent`: the folder that
  // holds each domain's user-visible folder.
  DomainRegistry(std::filesystem::path state, std::filesystem::path visibleParent);
  // $XDG_STATE_HOME/trov/domains and ~/Trov.
  static DomainRegistry standard();

  const std::filesystem::path& stateFolder() const { return state_; }

  // Every domain, in the order they were added.
  std::vector<RegisteredDomain> domains() const;
  std::optional<RegisteredDomain> find(const std::string& identifier) const;

  // Registers a domain. Its visible folder is named after the display name
  // (shown by the rule for entry names); a visible folder that another
  // domain has, or that exists and is not empty, gives the "file exists"
  // error (516). An identifier already registered keeps its folders and
  // takes the new display name. The identifier names files and folders, so
  // it must be a usable name without a leading ".".
  RegisteredDomain add(const std::string& identifier, const std::string& displayName);
  // Changes a domain under the lock; throws when it is not registered.
  RegisteredDomain change(const std::string& identifier,
                          const std::function<void(RegisteredDomain&)>& edit);
  // Forgets a domain and deletes its folders, keeping what was written in
  // it and not yet sent: those files move into a new folder (under
  // "unsent" in the state folder), named as in the trov; that folder, or
  // none when nothing was unsent. Unmount the domain first.
  std::optional<std::filesystem::path> remove(const std::string& identifier);

  // The note kept beside each unsent file ("<file>.json"): where it goes.
  // A host that orders its notes also writes them for an item with
  // changes but no unsent bytes (a removal or a rename the trov has yet to
  // follow), as "<key>.change.json"; each note then says all the host
  // knew of the item, and of one item's notes (one key, or one
  // identifier) the one with the highest `seq` stands.
  // A first upload as it began: the trov lands it at this path whenever
  // its finish reaches the trov, making again any folder of the path that
  // has moved since.
  struct FirstUpload {
    std::string sha256;
    std::string path;  // under the domain's top folder, "/" between names
    // The folders above it then, its own folder first.
    std::vector<std::string> folders{};

    bool operator==(const FirstUpload&) const = default;
  };
  struct UnsentNote {
    std::string name;    // in the trov (a removed item: where the trov had it)
    std::string parent;  // the folder's identifier
    std::string id;      // the item's, empty for a new file
    std::string contentVersion;
    std::string metadataVersion;
    // Empty and 0 in an older host's notes.
    std::string key{};  // the same in every note of one item
    std::uint64_t seq = 0;
    bool removed = false;  // unlinked here: what the trov holds of it goes to the bin
    bool folder = false;
    // Where the trov last had it, or where its first upload went (empty:
    // not known).
    std::string atParent{};
    std::string atName{};
    // The SHA-256 of the bytes its first uploads sent, while the item they
    // made is not known: an item found there with one of them is its own.
    std::vector<std::string> sent{};
    // Of those, where each began (as far as the host knew the path).
    std::vector<FirstUpload> begun{};
    // The identifier of the item of the trov that goes to the bin before
    // this item takes its place (a rename over it); empty for none.
    std::string replaces{};
    // A change of its place was under way with the trov when noted: the
    // trov may have it at `at…` or where that change took it, so the next
    // start asks the trov.
    bool moving = false;
    // A removed folder the trov made again for a late upload: binned only
    // while it holds nothing but what goes to the bin too.
    bool ifEmpty = false;

    bool operator==(const UnsentNote&) const = default;
  };
  // `lasting`: a note a program's close waits for lasts through the host's
  // death only; flushing it to the disk would hold up every close.
  static void writeNote(const std::filesystem::path& file, const UnsentNote& note,
                        Lasting lasting = Lasting::throughCrash);
  static std::optional<UnsentNote> readNote(const std::filesystem::path& file);
  // What writeNote() (naming the staged `file` it is beside, which
  // readNote() checks) and writeChangeNote() put in a note's file.
  static std::string noteText(const UnsentNote& note, const std::filesystem::path& file = {});
  // The file of the note of the staged file `file`.
  static std::filesystem::path noteFile(const std::filesystem::path& file);
  // Where the host keeps spare files for a domain's notes (see SpareFiles).
  static std::filesystem::path spareFolder(const RegisteredDomain& domain);
  // Where the host makes empty files ahead for new files' bytes.
  static std::filesystem::path readyFolder(const RegisteredDomain& domain);
  // The unsent files of a domain's unsent folder, each with its note.
  static std::vector<std::pair<std::filesystem::path, UnsentNote>> unsent(
      const std::filesystem::path& folder);
  // Notes without bytes (`note.key` names them).
  static void writeChangeNote(const std::filesystem::path& folder, const UnsentNote& note,
                              Lasting lasting = Lasting::throughProcessDeath);
  // The file a note without bytes is kept in.
  static std::filesystem::path changeNoteFile(const std::filesystem::path& folder,
                                              const std::string& key);
  static std::vector<UnsentNote> changeNotes(const std::filesystem::path& folder);
  // The key a file of the unsent folder is the change note of, if it is one.
  static std::optional<std::string> changeNoteKey(const std::filesystem::path& file);
  // All of a domain's unsent folder, in one pass over it: every file in it,
  // the unsent files with their notes, and the notes without bytes.
  struct UnsentFolder {
    std::vector<std::filesystem::path> files;
    std::vector<std::pair<std::filesystem::path, UnsentNote>> unsent;
    std::vector<UnsentNote> changeNotes;
    bool cut = false;  // `stop` came before all was read
  };
  static UnsentFolder readUnsent(const std::filesystem::path& folder, std::stop_token stop = {});

 private:
  std::filesystem::path fileOf(const std::string& identifier) const;
  std::optional<RegisteredDomain> read(const std::filesystem::path& file) const;
  void write(const RegisteredDomain& domain) const;

  std::filesystem::path state_;
  std::filesystem::path visibleParent_;
};

}  // namespace trov
