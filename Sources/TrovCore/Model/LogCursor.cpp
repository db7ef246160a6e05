#include "TrovCore/Model/LogCursor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace trov {

LogCursor::Unread LogCursor::unread(const fs::path& path, LogCursor from, std::uint64_t cap) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {"", from};
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  const std::uint64_t end = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  std::uint64_t start = from.offset;
  if (end < start) start = 0;  // cut short or replaced by a shorter file
  if (end - start > cap) start = end - cap;

  // Bytes appended after the size was taken are left for the next call.
  std::string bytes(static_cast<size_t>(end - start), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read skips what it did not read
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);

  std::string text = repairUtf8(bytes);
  if (start > from.offset) {
    // Older new bytes were skipped: begin with a whole line when there is
    // one. The line feed of a CR LF pair is part of one character and does
    // not count.
    size_t lf = text.find('\n');
    while (lf != std::string::npos && lf > 0 && text[lf - 1] == '\r') lf = text.find('\n', lf + 1);
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return {std::move(text), LogCursor{end}};
}

Json encodeJson(const LogCursor& cursor) {
  Json j = Json::object();
  json::put(j, "offset", cursor.offset);
  return j;
}

LogCursor decodeJson(const Json& j, std::type_identity<LogCursor>) {
  return LogCursor{json::required<std::uint64_t>(j, "offset")};
}

}  // namespace trov
