#include "TrovProvider/EntryNames.hpp"

#include <algorithm>
#include <set>

namespace trov {
namespace {

constexpr std::size_t kNameMax = 255;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool escapedAt(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && text[i] == '%' && isHex(text[i + 1]) && isHex(text[i + 2]);
}

// Cuts UTF-8 text to at most `bytes` bytes without splitting a character.
std::string_view cutTo(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Identifiers order as numbers when they are numbers (the trov's are).
bool identifierBefore(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Whether a folder here can hold the name as it stands (its length aside).
bool standsAsIs(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::string entryName(std::string_view name) {
  if (standsAsIs(name)) return std::string(name);
  if (name.empty()) return "%";
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  out.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '/')
      out += "%2F";
    else if (c == '\0')
      out += "%00";
    else if (c == '%' && (i + 1 == name.size() || escapedAt(name, i)))
      out += "%25";
    else
      out += c;
  }
  return out;
}

std::string trovName(std::string_view entry, const std::optional<std::string>& itemName) {
  if (itemName && entryName(*itemName) == entry) return *itemName;
  return std::string(entry);
}

std::map<std::string, std::string> entries(std::vector<NamedChild> children) {
  // Names that are their own entries come first: a name a program wrote
  // keeps its entry beside an escaped one that reads the same.
  const auto ownEntry = [](const NamedChild& child) {
    return standsAsIs(child.name) && child.name.size() <= kNameMax;
  };
  std::sort(children.begin(), children.end(), [&](const auto& a, const auto& b) {
    if (ownEntry(a) != ownEntry(b)) return ownEntry(a);
    return identifierBefore(a.identifier, b.identifier);
  });
  std::map<std::string, std::string> table;
  // Entries as the kernel compares them: byte for byte, so names that
  // differ only in Unicode normalisation are entries of their own.
  std::set<std::string> taken;
  for (const auto& child : children) {
    std::string entry = entryName(child.name);
    if (entry.size() > kNameMax || taken.count(entry)) {
      const auto dot = entry.rfind('.');
      std::string extension =
          dot != std::string::npos && dot > 0 && entry.size() - dot <= 16 ? entry.substr(dot) : "";
      const std::string mark = "~" + child.identifier;
      const std::string_view stem =
          std::string_view(entry).substr(0, entry.size() - extension.size());
      const std::size_t room =
          kNameMax > mark.size() + extension.size() ? kNameMax - mark.size() - extension.size() : 0;
      if (room == 0) extension.clear();
      entry = std::string(cutTo(stem, room)) + mark + extension;
      entry = std::string(cutTo(entry, kNameMax));
      // A name of the trov may already read like that: mark again.
      const std::string marked = entry;
      for (int n = 2; taken.count(entry); ++n) {
        const std::string again = "~" + std::to_string(n);
        entry = std::string(cutTo(marked, kNameMax - again.size())) + again;
      }
    }
    taken.insert(entry);
    table.emplace(entry, child.identifier);
  }
  return table;
}

}  // namespace trov
