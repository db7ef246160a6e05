#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace trov::ZipArchive {

// An archive that was refused, would not unpack or could not be written;
// what() says why.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Limits {
  std::int64_t mostBytes = 1'073'741'824;  // of file contents, all entries together
  std::int64_t mostEntries = 100'000;
};

// Unpacks a zip archive into `destination` (an existing folder), with
// libarchive's secure-extraction flags (no "..", no absolute names, no
// writing through a link, nothing overwritten). Only files, folders and
// symbolic links are unpacked, modes without set-id or sticky bits; an
// archive is refused whole at its first name holding an empty, "." or ".."
// part (a folder's one trailing "/" aside), device, FIFO, hard link, link at
// the top level or link whose target is absolute or climbs out of the
// top-level folder it lies in, or once it passes `limits`. What was
// unpacked before a refusal stays for the caller to remove.
//
// The work runs in a child process whose working folder is the
// destination, as the secure flags need relative names and a threaded
// program must not change its own; the child ends when this process does.
// Throws ArchiveError, whose what() is the reason on one line, names in it
// quoted as a log quotes them; Cancelled when `stop` fires (the child is
// killed); std::system_error when the child cannot be started.
void unpack(const std::filesystem::path& archive, const std::filesystem::path& destination,
            const Limits& limits = {}, std::stop_token stop = {});

// One entry to write.
struct Entry {
  enum class Type { file, folder, link };
  std::string name;
  Type type = Type::file;
  mode_t mode = 0644;
  std::string data{};              // a file's contents (unless `source` is set)
  std::filesystem::path source{};  // a file whose contents to copy
  std::string target{};            // what a link points at
};

// Writes the entries, in order, as a zip archive. Throws ArchiveError when
// libarchive refuses.
void write(const std::filesystem::path& archive, const std::vector<Entry>& entries);

// Zips a folder with everything in it (links kept as links) under its own
// name at the top, as a release archive holds "Trov.app/...".
void pack(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace trov::ZipArchive
