#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Files.hpp"

namespace trov {

// Measures and empties the places where the application keeps things on this
// machine besides the trov's own files: folders or single files, each with
// the names of entries that are never removed.
namespace LocalCache {

struct Place {
  std::string name;            // what the person sees
  std::filesystem::path path;  // a folder or a single file
  std::set<std::string> keep;  // names directly inside (or of the file itself) never removed

  bool operator==(const Place&) const = default;
};

struct Line {
  std::string name;
  std::int64_t bytes = 0;

  bool operator==(const Line&) const = default;
};

struct Report {
  std::vector<Line> lines;

  std::int64_t total() const;
  bool isEmpty() const { return total() == 0; }
  // "Trov is holding 1.2 GB on this computer." or "Trov is holding nothing on this computer."
  std::string describe() const;

  bool operator==(const Report&) const = default;
};

struct Freed {
  std::int64_t bytes = 0;
  std::vector<std::string> left;  // in use, or could not be removed, in the order met

  // "Freed 3 MB." or "There was nothing to free.", and which were left alone.
  std::string describe() const;

  bool operator==(const Freed&) const = default;
};

// Bytes on disk (allocated size) of a file, or of every regular file below a
// folder; symbolic links below a folder count nothing. What cannot be read counts 0.
std::int64_t size(const std::filesystem::path& path);

// One line per place holding more than 0 bytes, kept entries included.
Report measure(const std::vector<Place>& places);

// Removes what each place holds (never the place's folder itself), except
// kept entries and entries `inUse` says are in use.
Freed evict(const std::vector<Place>& places,
            const std::function<bool(const std::filesystem::path&)>& inUse);

// The application's own two places and nothing around them: its folder in
// the user's cache folder, and its log folder with the current log kept.
std::vector<Place> applicationPlaces(const Folders& folders, std::string_view bundleID,
                                     const std::filesystem::path& currentLog);

}  // namespace LocalCache

}  // namespace trov
