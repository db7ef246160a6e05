/*
 * Turns an argument list into the options the application acts on. scan cuts the list where
 * optionsEnd says the options stop, then searches that front part separately for each option, so
 * nothing behind the cut can be read as one. takesValue is the link between the two: an option
 * that scan reads with a value has to be listed there too, or optionsEnd could take its value for
 * the end.
 */
#include "TrovApp/App/StartupOptions.hpp"

#include <algorithm>
#include <array>

namespace trov {

namespace {

// The value after the first occurrence of `option`; none when there is no
// occurrence or the first one is the last argument.
std::optional<std::string> firstValue(const std::vector<std::string>& args,
                                      const std::string& option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool has(const std::vector<std::string>& args, const std::string& option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

}  // namespace

bool StartupOptions::takesValue(std::string_view argument) {
  constexpr std::array<std::string_view, 4> withValue = {"--server", "--to", "--finder-folders",
                                                         "--add"};
  return std::find(withValue.begin(), withValue.end(), argument) != withValue.end();
}

std::size_t StartupOptions::optionsEnd(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--" || arguments[i] == "--service") return i;
    // Steps over the value, so in {"--to", "--", "a"} the "--" belongs to --to and the result is
    // 3, not 1.
    if (takesValue(arguments[i])) ++i;
  }
  return arguments.size();
}

StartupOptions StartupOptions::scan(const std::vector<std::string>& arguments,
                                    const std::filesystem::path& workingFolder) {
  const std::vector<std::string> args(
      arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(optionsEnd(arguments)));
  StartupOptions options;
  options.server = firstValue(args, "--server");
  options.to = firstValue(args, "--to");
  options.finder = has(args, "--finder");
  options.finderFolders = firstValue(args, "--finder-folders");
  options.updateNow = has(args, "--update-now");
  // Written as i + 1 < size so that an empty list does not wrap below zero.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--add") options.adds.push_back(absolutePath(args[i + 1], workingFolder));
  }
  return options;
}

std::vector<std::string> StartupOptions::splitFolders(const std::string& value) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  // For "a,,b" start goes 0, 2, 3, 5: "a" and "b" are kept, the empty piece at 2 is not, and 5
  // ends the loop.
  while (start <= value.size()) {
    const auto comma = std::min(value.find(',', start), value.size());
    if (comma > start) folders.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return folders;
}

std::string absolutePath(const std::string& path, const std::filesystem::path& workingFolder) {
  const std::filesystem::path p(path);
  return (p.is_absolute() ? p : workingFolder / p).lexically_normal().string();
}

}  // namespace trov
