#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trov {

// The kind of an item's content, named by its shared MIME database type
// ("application/pdf"). Folders are "inode/directory"; plain bytes of no
// known kind are "application/octet-stream".
struct ContentType {
  std::string identifier;

  static ContentType folder();
  static ContentType data();

  // Every type of file content conforms to the generic data type; folders,
  // links and the other "inode/" types do not.
  bool conformsToData() const;

  bool operator==(const ContentType&) const = default;
};

// File-name extensions and their types, from the system's shared MIME
// database (globs2). Only plain "*.ext" globs are read; the first (highest
// weight) type listed for an extension wins; extensions match without
// regard to ASCII case, so case-sensitive globs are left out.
class ContentTypes {
 public:
  static constexpr std::string_view systemGlobs = "/usr/share/mime/globs2";

  // A small fixed table of common extensions, the same on every machine.
  static ContentTypes builtIn();
  // Reads globs2 text ("weight:type:glob[:flags]" lines, "#" comments).
  static ContentTypes fromGlobs(std::string_view text);
  // The built-in table, then what the system's database adds for
  // extensions the table does not know. Read once, on first use; a missing
  // or unreadable database leaves the built-in table alone.
  static const ContentTypes& shared();

  // The type for the extension (without its dot) that conforms to data;
  // none for an empty extension or one nothing is known for.
  std::optional<ContentType> typeForExtension(std::string_view extension) const;

  // Adds what `more` knows and this does not.
  void addMissing(const ContentTypes& more);
  std::size_t size() const { return types_.size(); }

 private:
  std::map<std::string, std::string> types_;  // lower-cased extension → type
};

}  // namespace trov
