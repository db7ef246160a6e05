/*
 * Maps file-name extensions to MIME types through one map keyed by lower-case extension. The map
 * is filled from the fixed table, from globs2 text, or from both: the shared table starts with the
 * fixed entries and merges the system's behind them. Insertions use emplace, which leaves an
 * existing key alone, so whatever goes in first wins. Lookups fold case the same way before
 * searching and withhold types that are not file content.
 */
#include "Platform/FileProvider/ContentType.hpp"

#include <cctype>

#include "Platform/Files.hpp"

namespace trov {
namespace {

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and a char above 127 may be negative,
  // hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Common extensions and their shared-MIME-info names.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"md", "text/markdown"},
    {"rtf", "application/rtf"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heif"},
    {"svg", "image/svg+xml"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
};

}  // namespace

ContentType ContentType::folder() {
  return {"inode/directory"};
}
ContentType ContentType::data() {
  return {"application/octet-stream"};
}

bool ContentType::conformsToData() const {
  // rfind from position 0 can match only at the start, so this is a prefix test: "inode/directory"
  // fails, "application/pdf" passes.
  return !identifier.empty() && identifier.rfind("inode/", 0) != 0;
}

ContentTypes ContentTypes::builtIn() {
  ContentTypes table;
  // Keys go in as written, without folding, so an entry of kBuiltIn must be lower case or no
  // lookup will find it.
  for (const auto& [extension, type] : kBuiltIn)
    table.types_.emplace(std::string(extension), std::string(type));
  return table;
}

ContentTypes ContentTypes::fromGlobs(std::string_view text) {
  ContentTypes table;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves on before any `continue` below, so a skipped line cannot loop forever; a last line
    // without a newline leaves the text empty.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // For "50:application/pdf:*.pdf", first is 2 and second is 18, which gives the 15 characters
    // of "application/pdf" and the glob "*.pdf".
    const std::string_view type = line.substr(first + 1, second - first - 1);
    std::string_view glob = line.substr(second + 1);
    const auto flags = glob.find(':');
    // Case-sensitive globs ("cs") stand for one spelling only; the lookup
    // ignores case, so they would speak for the others too.
    if (flags != std::string_view::npos &&
        glob.substr(flags + 1).find("cs") != std::string_view::npos)
      continue;
    glob = glob.substr(0, flags);
    // A size of at least 3 leaves one character or more after "*.", so the extension is never
    // empty.
    if (type.empty() || glob.size() < 3 || glob.substr(0, 2) != "*.") continue;
    const std::string_view extension = glob.substr(2);
    // A second dot or a wildcard rules the glob out: "*.tar.gz" is dropped, "*.gz" stays.
    if (extension.find_first_of("*?[]\\.") != std::string_view::npos) continue;
    // Lines come highest weight first; the first type for an extension wins.
    table.types_.emplace(asciiLowercased(extension), std::string(type));
  }
  return table;
}

const ContentTypes& ContentTypes::shared() {
  static const ContentTypes table = [] {
    ContentTypes t = builtIn();
    // Merged second, so the fixed table's type stands where both know an extension.
    if (auto text = readFile(std::string(systemGlobs))) t.addMissing(fromGlobs(*text));
    return t;
  }();
  return table;
}

std::optional<ContentType> ContentTypes::typeForExtension(std::string_view extension) const {
  if (extension.empty()) return std::nullopt;
  const auto it = types_.find(asciiLowercased(extension));
  if (it == types_.end()) return std::nullopt;
  ContentType type{it->second};
  if (!type.conformsToData()) return std::nullopt;
  return type;
}

void ContentTypes::addMissing(const ContentTypes& more) {
  for (const auto& [extension, type] : more.types_) types_.emplace(extension, type);
}

}  // namespace trov
