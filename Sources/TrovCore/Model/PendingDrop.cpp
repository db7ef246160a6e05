/*
 * Words a waiting drop for the person: where it came from, its title and its count so far. The
 * constructor settles the title, while summary works from the two counts, which start out absent,
 * so a new drop reads as counting until both are filled in.
 */
#include "TrovCore/Model/PendingDrop.hpp"

#include "TrovCore/Model/Format.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

// The last component of a path as a file URL names it: trailing slashes do
// not count ("/a/b/" is "b").
std::string lastPathComponent(const fs::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // A root path would otherwise split into an empty name.
  if (s == "/") return s;
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

std::string DropSource::describe() const {
  switch (kind_) {
    case Kind::window:
      return "dropped on the window";
    case Kind::dock:
      return "dropped on Trov's icon";
    case Kind::services:
      return "added from the file manager's menu";
    case Kind::menu:
      return "added from the app";
    case Kind::volume:
      break;
  }
  // Only a volume gets here, as its phrase needs the stored name: a card called A gives from the
  // card "A".
  return std::string(isCard_ ? "from the card" : "from the disk") + " \"" + name_ + "\"";
}

PendingDrop::PendingDrop(Uuid id, std::vector<fs::path> urls, DropSource source,
                         std::optional<std::string> suggestedTitle, bool settling, bool wantsShare)
    : id(id),
      urls(std::move(urls)),
      source(std::move(source)),
      settling(settling),
      wantsShare(wantsShare) {
  // A given title is used as it stands, even an empty one. The member urls is read through this
  // because the parameter of that name has been moved from; an empty list gives "0 items".
  if (suggestedTitle) {
    this->suggestedTitle = std::move(*suggestedTitle);
  } else if (this->urls.size() != 1) {
    this->suggestedTitle = std::to_string(this->urls.size()) + " items";
  } else {
    this->suggestedTitle = lastPathComponent(this->urls.front());
  }
}

std::string PendingDrop::summary() const {
  // Both counts must be present; a file count without a byte total still reads as counting.
  if (fileCount && totalBytes) {
    if (*fileCount == 0) return "Nothing to send";
    return Format::count(*fileCount, "file") + " \u00B7 " + Format::bytes(*totalBytes);
  }
  return settling ? "Counting, the disk is still settling" : "Counting";
}

}  // namespace trov
