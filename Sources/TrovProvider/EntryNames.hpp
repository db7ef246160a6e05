#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// How names the trov holds become directory entries on this computer, and
// back. The trov accepts names no Linux folder can hold ("/", NUL, ".",
// "..", the empty name, more than 255 bytes), so every name is shown by one
// reversible rule:
//
//   - "/" is written "%2F" and NUL "%00";
//   - a "%" that is followed by two hexadecimal digits, or ends the name, is
//     written "%25", so every other "%" stays as it is;
//   - the whole names "." and ".." are written "%2E" and "%2E%2E", and the
//     empty name is written "%".
//
// entryName() applies it and trovName() undoes it exactly. Within one
// folder, entries() also keeps every item reachable when two names become
// one entry (after escaping, or because they differ only in Unicode
// normalisation) or an entry would pass 255 bytes: the later item (by its
// identifier) is shown as "<stem>~<identifier><extension>", shortened to
// fit. Such entries are found through the folder's table, never decoded.
std::string entryName(std::string_view trovName);
std::string trovName(std::string_view entry);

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
