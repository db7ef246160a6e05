#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Cancelled.hpp"

namespace trov::FileHasher {

// Thrown when the progress callback asks to stop. It is a cancellation, so
// callers that catch Cancelled treat it as one.
class Cancelled : public trov::Cancelled {
 public:
  const char* what() const noexcept override { return "hashing cancelled"; }
};

// Bytes digested so far; return false to stop.
using Progress = std::function<bool(std::int64_t)>;

// The SHA-256 of a file as 64 lower-case hexadecimal characters, read in
// blocks of 1 MiB. After each block the callback gets the running count;
// when it returns false, Cancelled is thrown before anything more is
// hashed (a large file is read a few blocks ahead of its hash).
// A file that cannot be opened or read throws FileError. Blocks its thread.
std::string sha256Of(const std::filesystem::path& file, const Progress& progress = {});

// The SHA-256 of bytes in memory, in the same form.
std::string sha256(std::string_view data);

// A file's size and modification time (seconds since 1970), which say
// whether a hash still speaks for it.
struct Stamp {
  std::int64_t size = 0;
  double mtime = 0;
  // Equal up to a microsecond: a time that went through JSON may differ in
  // its last bits.
  bool matches(const Stamp& other) const;
};
// Nothing when the file cannot be looked at.
std::optional<Stamp> stampOf(const std::filesystem::path& file);
// The stamp of what `fstat` or `stat` said of a file.
Stamp stampOf(const struct stat& st);

}  // namespace trov::FileHasher
