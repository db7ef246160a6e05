// The start with many notes: TrovFinder started where an earlier host left
// a large copy noted and unsent (written while the trov could not be
// reached, each file's upload begun and its answer lost), timed from the
// program's start until `readdir` of the mount's top answers with the
// trov's folders. The notes are written here as the host writes them (a
// staged file and its note for each file, the digest of its lost upload
// and where that upload went), in a folder the trov holds at the top, and
// written again before each start.
#include "NotesStart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Harness.hpp"
#include "MountCalls.hpp"
#include "PairedRuns.hpp"
#include "Platform/Files.hpp"
#include "Platform/TimingMarks.hpp"
#include "Platform/Uuid.hpp"
#include "Session.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/DomainRegistry.hpp"

extern char** environ;

namespace trov::bench {
namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  std::cerr << "trov-mount-bench (notes): " << line << std::endl;
}

std::vector<std::int64_t> noteCounts() {
  const char* given = std::getenv("TROV_BENCH_MOUNT_NOTES");
  std::vector<std::int64_t> counts;
  std::stringstream in(given && *given ? given : "10000,40000");
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) counts.push_back(std::stoll(part));
  return counts;
}

int rounds() {
  const char* given = std::getenv("TROV_BENCH_MOUNT_NOTES_ROUNDS");
  return std::max(1, given && *given ? std::atoi(given) : 3);
}

// Whether `folder` lists `name`; the folder before the mount is in place
// lists nothing.
bool lists(const fs::path& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir))
    if (name == entry->d_name) found = true;
  ::closedir(dir);
  return found;
}

std::size_t countEntries(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

// What the host left of a large copy into `folderId`: `count` files, each
// staged with its note. Each upload was begun (its digest noted) and its
// answer never came; the notes are numbered in the order the files closed.
void writeNotes(const fs::path& unsent, const std::string& folderId, std::int64_t count) {
  std::error_code error;
  fs::remove_all(unsent, error);
  fs::create_directories(unsent);
  const auto began = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
          .count());
  for (std::int64_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "copy-%06lld.bin", static_cast<long long>(i));
    const std::string bytes = "bytes of " + std::string(name) + std::string(200, 'x');
    const fs::path staged = unsent / Uuid::random().uuidString();
    writeFileAtomically(staged, bytes, 0600, Lasting::throughProcessDeath);
    DomainRegistry::UnsentNote note{name, folderId, "", "", ""};
    note.key = Uuid::random().uuidString();
    note.seq = began + static_cast<std::uint64_t>(i);
    note.atParent = folderId;
    note.atName = name;
    note.sent = {FileHasher::sha256(bytes)};
    DomainRegistry::writeNote(staged, note, Lasting::throughProcessDeath);
  }
  // Written long before the restart, as a person's copy would have been.
  const int fd = ::open(unsent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

pid_t spawnHost(const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string program = TROV_FINDER_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) throw std::runtime_error("cannot start " + program);
  return pid;
}

// Ends the host: asked first, then killed, and its mount cleared.
void endHost(pid_t host, const fs::path& root) {
  ::kill(host, SIGTERM);
  Stopwatch waited;
  while (::waitpid(host, nullptr, WNOHANG) == 0) {
    if (waited.seconds() > 10) {
      ::kill(host, SIGKILL);
      ::waitpid(host, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::umount2(root.c_str(), MNT_DETACH);
}

NotesStart measureCount(std::int64_t count, int starts) {
  NotesStart figures;
  figures.notes = count;
  TempFolder work("trov-notes-bench");
  const fs::path& w = work.path();
  enterSession(w);
  ServiceProcess service(TROV_SERVICE_PROGRAM, w / "service", 8 * MiB);
  HTTPTrovAPI api(
      service.baseURL(), [token = service.token()] { return std::optional(token); },
      std::make_shared<LANRouter>(), "bench");
  api.createFolder("Copy", {});
  const TrovItem copy = api.item(std::string("Copy"), {});
  writeConnection(service, copy.parent.value_or(0), w);
  const RegisteredDomain domain = DomainRegistry::standard().add("trov-notes", "Bench Notes");
  const fs::path root = domain.visibleFolder;
  const fs::path log = w / "finder.log";

  // A start without notes first, not counted: the program's first start
  // reads it from the disk, and the service's first listing opens its store.
  for (int round = -1; round < starts; ++round) {
    writeNotes(domain.unsentFolder, std::to_string(copy.id), round < 0 ? 0 : count);
    const std::string load = loadAverage();
    timingMark("bench: starting the host");
    Stopwatch t;
    const pid_t host = spawnHost(log);
    while (!lists(root, "Copy")) {
      if (t.seconds() > 600 || ::waitpid(host, nullptr, WNOHANG) == host) {
        endHost(host, root);
        throw std::runtime_error("TrovFinder never listed " + root.string() + "; see " +
                                 log.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double top = t.seconds();
    timingMark("bench: its top listed");
    const double cpu = processCpuSeconds(host);
    Stopwatch listed;
    const auto shown = countEntries(root / "Copy");
    const double folder = listed.seconds();
    endHost(host, root);
    if (round < 0) continue;
    figures.top.push_back(top);
    figures.cpu.push_back(cpu);
    figures.folder.push_back(folder);
    figures.load.push_back(load.substr(0, load.find(' ')));
    if (shown != static_cast<std::size_t>(count))
      throw std::runtime_error("the mount showed " + std::to_string(shown) + " noted files, not " +
                               std::to_string(count) + "; see " + log.string());
    say(std::to_string(count) + " notes, start " + std::to_string(round + 1) + ": top listed in " +
        fixed(figures.top.back(), 2) + " s (host CPU " + fixed(figures.cpu.back(), 2) +
        " s), the copy's folder in " + fixed(figures.folder.back(), 2) + " s, load " +
        figures.load.back());
  }
  return figures;
}

}  // namespace

NotesStartFigures measureNotesStart() {
  NotesStartFigures f;
  f.loadStart = loadAverage();
  for (const auto count : noteCounts()) f.counts.push_back(measureCount(count, rounds()));
  f.loadEnd = loadAverage();
  return f;
}

std::string notesStartReport(const NotesStartFigures& f) {
  std::ostringstream out;
  out << "\n## The start with many notes\n\n"
      << "TrovFinder started where an earlier host left a large copy noted and unsent (each "
      << "file staged with its note, its upload begun and the answer lost, as when the trov "
      << "could not be reached), in a folder the trov holds at the top; timed from the "
      << "program's start until `readdir` of the mount's top answers with that folder, then "
      << "the first listing of the folder itself (every noted file shown). Each count's "
      << "first start, without notes and not counted, reads the program from the disk and "
      << "opens the service's store. Load average (1, 5, 15 min) " << f.loadStart
      << " at the start, " << f.loadEnd << " at the end. Medians "
      << "of the starts; the host's CPU time is counted by the top's listing.\n\n"
      << "| notes | starts | top listed, s | host CPU, s | folder of notes listed, s | target "
      << "|  |\n"
      << "|---:|---:|---:|---:|---:|---|---|\n";
  double first = 0;
  for (const auto& c : f.counts) {
    const double top = median(c.top);
    std::string target, met;
    if (c.notes == 10000) {
      first = top;
      target = "≤ 2 s on a quiet machine";
      met = top <= 2 ? "met" : "**missed**";
    } else if (first > 0 && c.notes == 40000) {
      target = "≤ 4.5 × the 10,000 (" + fixed(top / first, 2) + " ×)";
      met = top <= 4.5 * first ? "met" : "**missed**";
    }
    out << "| " << c.notes << " | " << c.top.size() << " | " << fixed(top, 2) << " | "
        << fixed(median(c.cpu), 2) << " | " << fixed(median(c.folder), 2) << " | " << target
        << " | " << met << " |\n";
  }
  out << "\n| notes | start | top listed, s | host CPU, s | folder listed, s | load (1 min) "
         "|\n|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& c : f.counts)
    for (std::size_t i = 0; i < c.top.size(); ++i)
      out << "| " << c.notes << " | " << i + 1 << " | " << fixed(c.top[i], 2) << " | "
          << fixed(c.cpu[i], 2) << " | " << fixed(c.folder[i], 2) << " | " << c.load[i] << " |\n";
  return out.str();
}

}  // namespace trov::bench
