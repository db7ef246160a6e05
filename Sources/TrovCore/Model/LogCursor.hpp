#pragma once

#include <cstdint>
#include <string>

#include "Platform/Files.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// How far one log file has been read for the diagnostics: the byte position
// up to which its text has been handed out. JSON: {"offset": n}.
struct LogCursor {
  std::uint64_t offset = 0;

  bool operator==(const LogCursor&) const = default;

  struct Unread;

  // The text of the file from the cursor on, at most `cap` bytes of it (the
  // newest, starting at a whole line when older bytes were skipped), and the
  // cursor to keep. A file that cannot be opened gives nothing and keeps the
  // cursor; a file now shorter than the cursor is read from its start.
  // Ill-formed UTF-8 comes out as U+FFFD. Never fails.
  static Unread unread(const std::filesystem::path& path, LogCursor from, std::uint64_t cap);
};

struct LogCursor::Unread {
  std::string text;
  LogCursor next;
};

Json encodeJson(const LogCursor& cursor);
LogCursor decodeJson(const Json& j, std::type_identity<LogCursor>);

}  // namespace trov
