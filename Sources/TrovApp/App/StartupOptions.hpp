#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// The application's command line, the one reading of it that both the
// model and a second start's hand-over use. Options end at the first "--"
// or "--service" that is no option's value: from there on every argument is
// a file (see LaunchRequest). Before that, each option is looked for on its
// own (position 0 included) and matches only an argument that is exactly its
// text; the value after it is taken verbatim, even when it looks like an
// option itself.
struct StartupOptions {
  std::optional<std::string> server{};         // first --server, when a value follows it
  std::optional<std::string> to{};             // first --to, likewise
  bool finder = false;                         // any --finder
  std::optional<std::string> finderFolders{};  // first --finder-folders, likewise
  // Every --add that has a value after it, made absolute against the working
  // folder: the saved queue keeps the path, and a later start (at login, from
  // the home folder) must find the same file.
  std::vector<std::string> adds{};
  bool updateNow = false;  // any --update-now (the updater's)

  static StartupOptions scan(const std::vector<std::string>& arguments,
                             const std::filesystem::path& workingFolder);

  // Whether `argument` is an option that takes the next argument as its value.
  static bool takesValue(std::string_view argument);
  // How many arguments, from position 0, are options and their values.
  static std::size_t optionsEnd(const std::vector<std::string>& arguments);

  // The --finder-folders value cut at commas, empty pieces dropped, nothing
  // trimmed.
  static std::vector<std::string> splitFolders(const std::string& value);

  bool operator==(const StartupOptions&) const = default;
};

// `path` as given when absolute, else under `workingFolder`; made lexically
// normal either way.
std::string absolutePath(const std::string& path, const std::filesystem::path& workingFolder);

}  // namespace trov
