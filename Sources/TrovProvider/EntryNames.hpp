#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// How names the trov holds become directory entries on this computer, and
// back. Every name a Linux folder can hold is its own entry, exactly as it
// stands ("100%", "My%20File.pdf"), and an entry a program writes names its
// item exactly as written, so what a program writes lists back unchanged,
// also after a restart. Only the names the trov accepts and no folder can
// hold ("/", NUL, ".", "..", the empty name) are shown escaped, by a rule a
// person can read back:
//
//   - "/" is written "%2F" and NUL "%00";
//   - a "%" that is followed by two hexadecimal digits, or ends the name, is
//     written "%25", so every other "%" stays as it is;
//   - the whole names "." and ".." are written "%2E" and "%2E%2E", and the
//     empty name is written "%".
//
// Entries are compared byte for byte, as the kernel and the trov compare
// names: a name and its twin in another Unicode normalisation ("café" in
// NFC and NFD) are two entries, each exactly as written. An escaped entry
// can read like a name another item holds as it stands. Within one folder,
// entries() keeps every item reachable when two names become one entry so
// or an entry would pass 255 bytes: a name that is its own entry keeps it,
// and otherwise the later item (by its identifier) is shown as
// "<stem>~<identifier><extension>", shortened to fit. Such entries are
// found through the folder's table, never decoded.
std::string entryName(std::string_view trovName);

// The name an entry written here gives its item in the trov: the entry as
// written; but an item of the trov (`itemName`, its name there) whose
// escaped entry is written again, as a move to another folder or a save
// over it does, keeps its own name.
std::string trovName(std::string_view entry,
                     const std::optional<std::string>& itemName = std::nullopt);

struct NamedChild {
  std::string identifier;
  std::string name;  // as the trov holds it
};

// The entry of each child of one folder, keyed by entry; no two children
// share an entry, no entry is longer than 255 bytes or holds "/" or NUL,
// and none is "." or "..". Children are given their entries in the order
// of their identifiers, so the same folder always gives the same table.
std::map<std::string, std::string> entries(std::vector<NamedChild> children);

}  // namespace trov
