/*
 * Unpacks zip archives in a forked child and writes new ones, both through libarchive. In unpack
 * the child enters the destination, runs extract and sends the reason for a failure through a
 * pipe; the parent waits for its exit and then returns or throws. extract puts each entry before
 * refusal, and counts it against the limits, before writing it. In the other direction pack lists
 * a folder with collect and hands the list to write, which also takes entries made by a caller.
 */
#include "Platform/ZipArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "Platform/Cancelled.hpp"
#include "Platform/CodeSignature.hpp"
#include "Platform/Text.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov::ZipArchive {

namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// libarchive's own message, which may hold an entry's name: on one line.
std::string errorOf(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? escapedForLog(text) : "unknown error";
}

// Why an entry is refused before anything of it is written, if it is.
std::optional<std::string> refusal(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (!name || !*name) return std::string("an entry has no name");
  const std::string path = name;
  const std::string quoted = quotedForLog(path);
  // libarchive writes "a/./b" and "a//b" as "a/b": a name is judged only in
  // that one spelling, so any other is refused.
  for (std::size_t start = 0; start < path.size();) {
    // "/a" and "a//b" both yield an empty piece and are refused. The final slash of a folder name
    // such as "a/" yields none, because start then equals the size and the loop ends.
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view piece = std::string_view(path).substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return quoted + " is not a plain name";
    start = end + 1;
  }
  // Tested before the type, since a hard link can carry the type of a regular file.
  if (archive_entry_hardlink(entry)) return quoted + " is a hard link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      std::string inside = path;
      while (!inside.empty() && inside.back() == '/') inside.pop_back();
      // The first component is taken as the folder that links must stay in, and the link's place
      // is given relative to it: "App/lib/x" is judged as "lib/x". A link with no folder above it
      // has nothing to stay inside.
      const auto slash = inside.find('/');
      if (slash == std::string::npos) return quoted + " is a link at the top of the archive";
      if (!target || !CodeSignature::linkStaysInside(inside.substr(slash + 1), target)) {
        return quoted + " points outside its folder";
      }
      return std::nullopt;
    }
    default:
      return quoted + " is not a file, folder or link";
  }
}

// Runs in the child, whose working folder is the destination. Gives why it
// failed, or nothing.
std::optional<std::string> extract(const char* archive, const Limits& limits) {
  Reader in(archive_read_new(), archive_read_free);
  Writer out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return std::string("out of memory");
  archive_read_support_format_zip(in.get());
  // These options make libarchive itself refuse "..", absolute names and writing through a
  // symbolic link, as a second check behind refusal. Existing files are not overwritten, and modes
  // are restored as given instead of being narrowed by the umask.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE |
                     ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_filename(in.get(), archive, 65536) != ARCHIVE_OK) {
    return "cannot open the archive: " + errorOf(in.get());
  }
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return "cannot read the archive: " + errorOf(in.get());
    // Exactly mostEntries entries are accepted; the next one fails.
    if (++entries > limits.mostEntries) return std::string("the archive holds too many entries");
    if (auto why = refusal(entry)) return why;
    // Keeps the nine permission bits only, so 04755 becomes 0755 and set-user-ID, set-group-ID and
    // sticky bits are dropped.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return quotedForLog(archive_entry_pathname(entry)) + ": " + errorOf(out.get());
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return "cannot read the archive: " + errorOf(in.get());
      // Counts the data as it comes out, not the size an entry declares, and before the write, so
      // the block that crosses the limit never reaches the disk. The total runs across all
      // entries.
      bytes += static_cast<std::int64_t>(size);
      if (bytes > limits.mostBytes) return std::string("the archive unpacks to too much");
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return quotedForLog(archive_entry_pathname(entry)) + ": " + errorOf(out.get());
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return quotedForLog(archive_entry_pathname(entry)) + ": " + errorOf(out.get());
    }
  }
  // libarchive puts off some folder modes and times until the close, so that a read-only folder
  // can still be filled. A failure there has to be reported too.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return errorOf(out.get());
  return std::nullopt;
}

// Answers through the pipe and the exit status alone: 0 with nothing written, or 1 with a reason.
// It leaves by _exit, so exit handlers and output buffers copied from the parent are not run or
// flushed a second time.
[[noreturn]] void childMain(const char* archive, const char* destination, const Limits& limits,
                            int report) {
  std::optional<std::string> why;
  // Entry names are relative, so the working folder is what places them below the destination.
  if (::chdir(destination) != 0) {
    why = std::string("cannot enter the destination: ") + std::strerror(errno);
  } else {
    why = extract(archive, limits);
  }
  if (why) {
    // One write far below the pipe's capacity; the parent reads it after the exit.
    [[maybe_unused]] const ssize_t n = ::write(report, why->data(), why->size());
    ::_exit(1);
  }
  ::_exit(0);
}

void writeEntry(struct archive* a, const Entry& e) {
  EntryPtr entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), e.name.c_str());
  archive_entry_set_perm(entry.get(), e.mode);
  // One fixed time for every entry, so the sources' own times do not alter the archive.
  archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
  std::int64_t size = 0;
  switch (e.type) {
    case Entry::Type::file:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      // The size goes into the header, ahead of the data. An empty source means the content is
      // held in data.
      size = e.source.empty() ? static_cast<std::int64_t>(e.data.size())
                              : static_cast<std::int64_t>(std::filesystem::file_size(e.source));
      break;
    case Entry::Type::folder:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      break;
    case Entry::Type::link:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), e.target.c_str());
      break;
  }
  archive_entry_set_size(entry.get(), size);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    throw ArchiveError(e.name + ": " + errorOf(a));
  }
  auto put = [&](const void* bytes, std::size_t n) {
    // A short count fails as well as an error code, so an entry is never left partly written
    // without notice.
    if (archive_write_data(a, bytes, n) != static_cast<la_ssize_t>(n)) {
      throw ArchiveError(e.name + ": " + errorOf(a));
    }
  };
  if (e.type == Entry::Type::file && e.source.empty()) {
    put(e.data.data(), e.data.size());
  } else if (e.type == Entry::Type::file) {
    const UniqueFd fd(::open(e.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw ArchiveError(e.source.string() + ": " + std::strerror(errno));
    // Read in pieces of 1 MiB, so a large file is not held in memory whole.
    std::vector<char> block(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ArchiveError(e.source.string() + ": cannot read");
      if (n == 0) break;
      put(block.data(), static_cast<std::size_t>(n));
    }
  }
}

void collect(const std::filesystem::path& folder, const std::string& name,
             std::vector<Entry>& entries) {
  struct stat info {};
  // lstat describes a link itself, so links are packed as links and not followed, and one that
  // leads back to a parent cannot cause endless recursion.
  if (::lstat(folder.c_str(), &info) != 0) {
    throw ArchiveError(folder.string() + ": " + std::strerror(errno));
  }
  Entry entry{.name = name, .mode = static_cast<mode_t>(info.st_mode & 07777)};
  if (S_ISDIR(info.st_mode)) {
    entry.type = Entry::Type::folder;
    // The folder goes in ahead of its children, so it is also met first when unpacking.
    entries.push_back(entry);
    std::vector<std::filesystem::path> children;
    for (const auto& child : std::filesystem::directory_iterator(folder)) {
      children.push_back(child.path());
    }
    // A directory is listed in no fixed order; sorting gives the same tree the same order of
    // entries each time.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      collect(child, name + "/" + child.filename().string(), entries);
    }
  } else if (S_ISLNK(info.st_mode)) {
    entry.type = Entry::Type::link;
    entry.target = std::filesystem::read_symlink(folder).string();
    entries.push_back(entry);
  } else if (S_ISREG(info.st_mode)) {
    entry.source = folder;
    entries.push_back(entry);
  } else {
    throw ArchiveError(folder.string() + " is not a file, folder or link");
  }
}

}  // namespace

void unpack(const std::filesystem::path& archive, const std::filesystem::path& destination,
            const Limits& limits, std::stop_token stop) {
  // Both made absolute before the child changes its working folder.
  const std::string archivePath = std::filesystem::absolute(archive).string();
  const std::string destinationPath = std::filesystem::absolute(destination).string();
  if (stop.stop_requested()) throw Cancelled();
  int ends[2];
  // Close-on-exec keeps the pipe out of programs started meanwhile. Non-blocking keeps the read
  // after the wait from hanging if some other forked process still holds the write end.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);
  // Taken before the fork, so the child can tell whether its parent is still the process that made
  // it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // The unpacking ends with the program that asked for it (with the
    // thread that forked, which waits for it below). A parent that died
    // before the request was made has left a child whose parent is already
    // another process: it ends at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    reportRead.reset();
    childMain(archivePath.c_str(), destinationPath.c_str(), limits, reportWrite.get());
  }
  reportWrite.reset();
  int status = 0;
  {
    // Lives only as long as the wait. If a stop came after the check above, constructing the
    // callback runs it at once, so the request is not lost. The kill ends the child, which lets
    // waitpid return.
    std::stop_callback kill(stop, [pid] { ::kill(pid, SIGKILL); });
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A reason longer than 4096 bytes is cut short.
  std::string why(4096, '\0');
  const ssize_t n = ::read(reportRead.get(), why.data(), why.size());
  reportRead.reset();
  why.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // Checked before the status, so a child killed for the stop is reported as cancelled and not as
  // ended by a signal. A stop that arrives just as the unpacking succeeds also counts as
  // cancelled.
  if (stop.stop_requested()) throw Cancelled();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  // The child left no reason, as when a signal ended it before it could write one.
  if (why.empty()) {
    why = WIFSIGNALED(status)
              ? "the unpacking ended with signal " + std::to_string(WTERMSIG(status))
              : "the unpacking failed";
  }
  throw ArchiveError(why);
}

void write(const std::filesystem::path& archive, const std::vector<Entry>& entries) {
  Writer out(archive_write_new(), archive_write_free);
  if (!out || archive_write_set_format_zip(out.get()) != ARCHIVE_OK ||
      archive_write_open_filename(out.get(), archive.c_str()) != ARCHIVE_OK) {
    throw ArchiveError(archive.string() + ": " + (out ? errorOf(out.get()) : "out of memory"));
  }
  for (const auto& entry : entries) writeEntry(out.get(), entry);
  // The zip's central directory is written at the close. Closing here, and not leaving it to the
  // deleter, lets a failure such as a full disk be reported.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    throw ArchiveError(archive.string() + ": " + errorOf(out.get()));
  }
}

void pack(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  std::vector<Entry> entries;
  // The folder's own name heads every entry: packing "/tmp/App" gives "App", "App/lib" and so on.
  collect(folder, folder.filename().string(), entries);
  write(archive, entries);
}

}  // namespace trov::ZipArchive
