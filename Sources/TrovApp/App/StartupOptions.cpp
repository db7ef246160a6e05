#include "TrovApp/App/StartupOptions.hpp"

#include <algorithm>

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

StartupOptions StartupOptions::scan(const std::vector<std::string>& args) {
  StartupOptions options;
  options.server = firstValue(args, "--server");
  options.to = firstValue(args, "--to");
  options.finder = has(args, "--finder");
  options.finderFolders = firstValue(args, "--finder-folders");
  options.updateNow = has(args, "--update-now");
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--add") options.adds.push_back(args[i + 1]);
  }
  return options;
}

std::vector<std::string> StartupOptions::splitFolders(const std::string& value) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto comma = std::min(value.find(',', start), value.size());
    if (comma > start) folders.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return folders;
}

}  // namespace trov
