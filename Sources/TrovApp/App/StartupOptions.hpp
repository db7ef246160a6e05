#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trov {

// The application's command line. Each option is looked for on its own in
// the whole argument list (position 0 included) and matches only an
// argument that is exactly its text; the value after it is taken verbatim,
// even when it looks like an option itself.
struct StartupOptions {
  std::optional<std::string> server{};         // first --server, when a value follows it
  std::optional<std::string> to{};             // first --to, likewise
  bool finder = false;                         // any --finder
  std::optional<std::string> finderFolders{};  // first --finder-folders, likewise
  std::vector<std::string> adds{};             // every --add that has a value after it
  bool updateNow = false;                      // any --update-now (the updater's)

  static StartupOptions scan(const std::vector<std::string>& arguments);

  // The --finder-folders value cut at commas, empty pieces dropped, nothing
  // trimmed.
  static std::vector<std::string> splitFolders(const std::string& value);

  bool operator==(const StartupOptions&) const = default;
};

}  // namespace trov
