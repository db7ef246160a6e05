// trov-mount-bench: the trov in the file manager, measured through a real
// FUSE mount made by the TrovFinder program against the local trov service on
// loopback.
//
//   trov-mount-bench [--results FILE]
//
// - reading: `cat` of a large trov file through the mount, the first time
//   (the host fetches the contents, then the kernel reads them), against a
//   plain libcurl download of the same file into a file on the same file
//   system, in pairs (download, cat, download, cat, …), each pair on a file
//   never read through the mount before; the figure is the median of the
//   pairs' ratios;
// - writing: `cp` of a large local file into the mount until the service
//   holds it, checked, under its name, against the plain client's upload of
//   the same file (one file, one PUT loop, as the host sends), in pairs too,
//   each pair also timing the file's SHA-256 on one core: the plain client
//   is given the hash, and hash + upload is the floor of any client that
//   must hash the file before its upload can begin;
// - `ls -l` of a folder, idle and while slow downloads of other files wait
//   at the service (each held by the service's "delay" fault);
// - `ls -l` of a trov folder of many items through the mount, the first
//   time (the host lists the folder from the service) and again;
// - small files: `cp -r` of a folder of small files into the mount until the
//   service's records hold them all, against the transfer engine sending the
//   same files (files a second, in pairs), once on a quiet disk and once
//   beside a writer that keeps the host's disk flushing (write + fsync).
// - a backlog of small files written while the trov is out of reach, and a
//   program's calls while it is sent (Backlog.cpp, which says its size);
// - the start with many notes an earlier host left (NotesStart.cpp, which
//   says its sizes).
//
// Sizes come from the environment (defaults in brackets):
//   TROV_BENCH_MOUNT_MIB [256]        the large file read
//   TROV_BENCH_MOUNT_PAIRS [3]        pairs of reads (at least 3)
//   TROV_BENCH_MOUNT_WRITE_MIB [1024] the large file written
//   TROV_BENCH_MOUNT_WRITE_PAIRS [3]  pairs of writes (at least 1)
//   TROV_BENCH_MOUNT_SLOW [16]        slow downloads under way during the busy `ls -l`
//   TROV_BENCH_MOUNT_SLOW_MS [30000]  how long the service holds each of them
//   TROV_BENCH_MOUNT_LISTED [300]     items in each folder listed idle and busy
//   TROV_BENCH_MOUNT_ITEMS [10000]    items in the folder of many
//   TROV_BENCH_MOUNT_READS_ONLY [0]   1: only the pairs of reads (no writes, no listings)
//   TROV_BENCH_MOUNT_ONLY [all]       the sections to run, of read,write,list,small,backlog,notes
//   TROV_BENCH_MOUNT_SMALL [2000]     small files copied in each pair
//   TROV_BENCH_MOUNT_SMALL_KIB [4]    their size
//   TROV_BENCH_MOUNT_SMALL_PAIRS [3]  pairs on the quiet disk and again beside the busy one
//   TROV_BENCH_MOUNT_SMALL_LIMIT [300] seconds a copy may take to land; one
//                                     still landing then counts what landed
//   TROV_BENCH_MOUNT_PROFILE          a command run at the end with the folder of
//                                     many items as its argument, the host still
//                                     running (its log: finder.log beside HOME),
//                                     for finding where time goes
//   TROV_BENCH_MOUNT_HOST             another TrovFinder program to run (an
//                                     earlier build, to compare in turns)
//   TROV_TIMING_MARKS                 a file to which the bench, the host and the
//                                     service append timed marks of each write
//                                     pair's steps (cp, close, hold, each chunk,
//                                     the check, the landing)
// Mounting needs /dev/fuse and the right to mount (root here).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "Backlog.hpp"
#include "EngineRun.hpp"
#include "Harness.hpp"
#include "Limits.hpp"
#include "MountCalls.hpp"
#include "NotesStart.hpp"
#include "PairedRuns.hpp"
#include "Platform/TimingMarks.hpp"
#include "Session.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovProvider/DomainRegistry.hpp"

extern char** environ;

namespace trov::bench {
namespace {

namespace fs = std::filesystem;

double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stod(v) : fallback;
}

void say(const std::string& line) {
  std::cerr << "trov-mount-bench: " << line << std::endl;
}

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Seconds a shell command took; throws when it fails.
double timed(const std::string& command) {
  Stopwatch t;
  const int status = std::system(command.c_str());
  const double seconds = t.seconds();
  if (status != 0) throw std::runtime_error("failed: " + command);
  return seconds;
}

// The plain download: one GET of the file's contents into `into`.
double plainDownload(const std::string& baseURL, const std::string& token, std::int64_t id,
                     const fs::path& into) {
  CURL* curl = curl_easy_init();
  FILE* out = std::fopen(into.c_str(), "wb");
  if (!curl || !out) throw std::runtime_error("cannot start a download into " + into.string());
  std::string url = baseURL;
  if (url.empty() || url.back() != '/') url += '/';
  url += "api/file/" + std::to_string(id);
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  Stopwatch t;
  const CURLcode code = curl_easy_perform(curl);
  std::fclose(out);
  const double seconds = t.seconds();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK)
    throw std::runtime_error("plain download of " + url + " failed: " + curl_easy_strerror(code) +
                             " (" + std::to_string(status) + ")");
  return seconds;
}

// Sends local files to the trov with the plain client, eight at once.
void upload(const ServiceProcess& service, const std::vector<fs::path>& files,
            const std::string& trovFolder) {
  const Json sums = measureSha256({{"files", [&] {
                                      Json list = Json::array();
                                      for (const auto& f : files) list.push_back(f.string());
                                      return list;
                                    }()}});
  Json request = {{"baseURL", service.baseURL()},
                  {"token", service.token()},
                  {"workers", 8},
                  {"connectionsPerFile", 4},
                  {"files", Json::array()}};
  for (std::size_t i = 0; i < files.size(); ++i)
    request["files"].push_back({{"path", files[i].string()},
                                {"trovPath", trovFolder + "/" + files[i].filename().string()},
                                {"size", static_cast<std::int64_t>(fs::file_size(files[i]))},
                                {"sha256", sums.at("sha256").at(i)}});
  runPlainClient(request);
}

// Writes every dirty page of the file system holding `folder` to disk.
void settleFileSystem(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::syncfs(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced)
    throw std::runtime_error("cannot write " + folder.string() + "'s file system to disk");
}

// TrovFinder as the person's session starts it, its output in `log`.
pid_t startHost(const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* other = std::getenv("TROV_BENCH_MOUNT_HOST");
  std::string program = other && *other ? other : TROV_FINDER_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// The plain client's upload of one file to `trovPath`, one PUT loop (as the
// host sends a file), its hash given; seconds from begin to "done".
double plainUpload(const ServiceProcess& service, const fs::path& file, const std::string& trovPath,
                   const std::string& sha256) {
  const Json answer = runPlainClient(
      {{"baseURL", service.baseURL()},
       {"token", service.token()},
       {"workers", 1},
       {"connectionsPerFile", 1},
       {"files", Json::array({{{"path", file.string()},
                               {"trovPath", trovPath},
                               {"size", static_cast<std::int64_t>(fs::file_size(file))},
                               {"sha256", sha256}}})}});
  return answer.at("seconds").get<double>();
}

// Requests for file contents the service has had so far.
int downloadsAsked(const std::string& baseURL) {
  int n = 0;
  const Json answer = Json::parse(control(baseURL, "GET", "control/requests"));
  for (const auto& r : answer.at("requests")) {
    const std::string method = r.value("method", std::string()),
                      target = r.value("target", std::string());
    n += method == "GET" && target.starts_with("/api/file/");
  }
  return n;
}

// `cat FILE >/dev/null`, not waited for.
pid_t startReader(const fs::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = "/bin/cat", path = file.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start cat");
  return pid;
}

// MemFree from /proc/meminfo in GiB (0 when it cannot be read): a write
// pair's figures depend on it (see the write pairs below).
double freeMemoryGiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemFree:") return kib / (1024.0 * 1024.0);
  return 0;
}

// The small files' pairs: the engine sending a folder of them, then `cp -r`
// of the same folder into the mount until the service's records hold them.
struct SmallPair {
  double engine = 0;        // seconds, from the add to the job's end
  double cp = 0;            // seconds until `cp` itself ended
  double mount = 0;         // seconds until the last landed (or the limit)
  std::int64_t landed = 0;  // files the service held by then
  std::string load;         // the 1-minute load average when the pair began
  double flushes = 0;       // the busy writer's fsyncs a second through the pair (0: quiet)
};

struct SmallFigures {
  std::int64_t files = 0, kib = 0;
  double limit = 0;  // seconds a copy may take
  std::vector<SmallPair> quiet, busy;
};

// The mount's files a second over the engine's.
double smallRatio(const SmallPair& p, std::int64_t files) {
  return (static_cast<double>(p.landed) / p.mount) / (static_cast<double>(files) / p.engine);
}

struct Figures {
  std::set<std::string> sections;  // of read, write, list, small
  bool has(const char* section) const { return sections.contains(section); }
  SmallFigures small;
  BacklogFigures backlog;
  std::int64_t largeBytes = 0, writeBytes = 0;
  std::int64_t items = 0, listed = 0;
  int slow = 0, slowSeen = 0, slowMs = 0;
  PairedFigure read;
  // Writes: against the plain upload alone (as measured), and against the
  // file's SHA-256 on one core plus that upload, the floor the target is
  // judged on; both carry the same `cp` times.
  PairedFigure write, writeFloor;
  double catAgain = 0;                // seconds
  std::vector<double> cpReturned;     // seconds until `cp` itself ended, per write
  std::vector<double> hash;           // SHA-256 of the written file on one core, per write
  std::vector<double> freeAtWrite;    // GiB of free memory as each write pair starts
  double listIdle = 0, listBusy = 0;  // seconds, medians
  std::string loadIdle, loadBusy;
  double listFirst = 0;  // seconds
  double listAgain = 0;  // seconds
  std::string date, loadStart, loadEnd;
};

std::string pairLines(const PairedFigure& f, const std::string& a, const std::string& b) {
  std::ostringstream out;
  for (std::size_t i = 0; i < f.pairs.size(); ++i) {
    const auto& p = f.pairs[i];
    out << "| " << i + 1 << " | " << fixed(p.a, 2) << " | " << fixed(p.b, 2) << " | "
        << fixed(p.a / p.b, 2) << " | " << p.load << " |\n";
  }
  return "| pair | " + a + " s | " + b + " s | ratio | load (1 min) at its start |\n" +
         "|---:|---:|---:|---:|---:|\n" + out.str();
}

std::string writePairLines(const Figures& f) {
  std::ostringstream out;
  for (std::size_t i = 0; i < f.write.pairs.size(); ++i) {
    const auto& p = f.write.pairs[i];
    const double floor = f.writeFloor.pairs[i].a;
    out << "| " << i + 1 << " | " << fixed(p.a, 2) << " | " << fixed(f.hash[i], 2) << " | "
        << fixed(floor, 2) << " | " << fixed(f.cpReturned[i], 2) << " | " << fixed(p.b, 2) << " | "
        << fixed(p.b - f.cpReturned[i], 2) << " | " << fixed(p.a / p.b, 2) << " | "
        << fixed(floor / p.b, 2) << " | " << p.load << " | " << fixed(f.freeAtWrite[i], 1)
        << " |\n";
  }
  return "| pair | upload s | SHA-256 s | hash + upload s | `cp` ended s | landed s | landed − "
         "`cp` s | ratio to upload | ratio to hash + upload | load (1 min) at its start | free "
         "memory GiB at its start |\n"
         "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n" +
         out.str();
}

// The small files' rows of the main table: the median of each disk's pairs.
std::string smallRows(const SmallFigures& f) {
  std::ostringstream out;
  const std::string what = std::to_string(f.files) + " × " + std::to_string(f.kib) + " KiB";
  for (const auto& [pairs, disk] :
       {std::pair{&f.quiet, "quiet disk"}, std::pair{&f.busy, "beside a disk kept flushing"}}) {
    if (pairs->empty()) continue;
    std::vector<double> engine, mount, ratios;
    for (const auto& p : *pairs) {
      engine.push_back(static_cast<double>(f.files) / p.engine);
      mount.push_back(static_cast<double>(p.landed) / p.mount);
      ratios.push_back(smallRatio(p, f.files));
    }
    const double ratio = median(ratios);
    out << "| engine sending " << what << ", " << disk << ", median of " << pairs->size()
        << " (files/s) | " << fixed(median(engine), 0) << " |  |  |  |  |\n"
        << "| `cp -r` of the same into the mount until the service holds them, " << disk
        << ", median (files/s), against the engine | " << fixed(median(mount), 0) << " |  | "
        << fixed(ratio, 2) << " (" << fixed(*std::min_element(ratios.begin(), ratios.end()), 2)
        << "–" << fixed(*std::max_element(ratios.begin(), ratios.end()), 2) << ") | ≥ 0.50 | "
        << met(ratio >= 0.5) << " |\n";
  }
  return out.str();
}

std::string smallDetail(const SmallFigures& f) {
  std::ostringstream out;
  out << "Small files, " << f.files << " × " << f.kib << " KiB a pair (the transfer engine "
      << "as the application runs it, four files at once, adding the folder and sending until "
      << "its job ends; then `cp -r` of the same folder into the mount, timed until the "
      << "service's records hold every file, at most " << fixed(f.limit, 0) << " s: a copy "
      << "still landing then counts the files landed by that time). Files/s in the main table "
      << "are the time column. Quiet: nothing else writes to the disk that holds the host's "
      << "unsent files, its notes, `sync.json` and the engine's queue. Beside a disk kept "
      << "flushing: through both sides of each pair a writer appends 1 MiB to a file on that "
      << "disk and fsyncs it, again and again (its rate is shown). Ratio: the mount's files/s "
      << "over the engine's.\n\n"
      << "| disk | pair | engine s | `cp` ended s | landed s | landed | ratio | the writer's "
         "fsyncs/s | load (1 min) at its start |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& [pairs, disk] :
       {std::pair{&f.quiet, "quiet"}, std::pair{&f.busy, "kept flushing"}})
    for (std::size_t i = 0; i < pairs->size(); ++i) {
      const auto& p = (*pairs)[i];
      out << "| " << disk << " | " << i + 1 << " | " << fixed(p.engine, 2) << " | "
          << fixed(p.cp, 2) << " | " << fixed(p.mount, 2) << " | " << p.landed << " | "
          << fixed(smallRatio(p, f.files), 2) << " | " << fixed(p.flushes, 0) << " | " << p.load
          << " |\n";
    }
  return out.str();
}

std::string report(const Figures& f) {
  const double readMB = static_cast<double>(f.largeBytes) / MB;
  const double writeMB = static_cast<double>(f.writeBytes) / MB;
  const std::string size = std::to_string(f.largeBytes / MiB) + " MiB";
  const std::string wsize = std::to_string(f.writeBytes / MiB) + " MiB";
  const std::string items = std::to_string(f.items);
  const std::string listed = std::to_string(f.listed);
  const double busyRatio = f.listBusy / f.listIdle;
  std::ostringstream out;
  out << "# The trov through the file manager's mount\n\n"
      << "Run " << f.date << " on " << coreCount() << " cores; load average (1, 5, 15 min) "
      << f.loadStart << " at the start, " << f.loadEnd << " at the end (the machine is shared: "
      << "a load well above the core count means every figure here is slowed by other work, "
      << "and the pairs' spread shows by how much it varied). The TrovFinder program "
      << "mounts one domain with FUSE against the local trov service on loopback (its files in "
      << "/dev/shm); the host keeps fetched and written contents, and the plain download "
      << "writes, on the same disk file system. Read and write figures are medians of pairs "
      << "run in turns (reference, then the mount); ratio: the reference's time over the "
      << "mount's, per pair, median (lowest–highest). MB = 10^6 bytes. Made by `make bench` "
      << "(`trov-mount-bench`).\n\n"
      << "| measurement | time s | MB/s | ratio | target |  |\n"
      << "|---|---:|---:|---:|---:|---:|\n";
  if (f.has("read"))
    out << "| plain download, 1 × " << size << " (libcurl, one GET, into a file), median of "
        << f.read.pairs.size() << " | " << fixed(f.read.medianA, 2) << " | "
        << fixed(readMB / f.read.medianA, 0) << " |  |  |  |\n"
        << "| `cat` through the mount, first read (fetch, then read), median | "
        << fixed(f.read.medianB, 2) << " | " << fixed(readMB / f.read.medianB, 0) << " | "
        << ratioWithSpread(f.read) << " | ≥ 0.90 | " << met(f.read.medianRatio >= 0.9) << " |\n"
        << "| … `cat` again, contents held (diagnostic) | " << fixed(f.catAgain, 3) << " | "
        << fixed(readMB / f.catAgain, 0) << " |  |  |  |\n";
  if (f.has("write"))
    out << "| plain client upload, 1 × " << wsize << " (one PUT loop, hash given), median of "
        << f.write.pairs.size() << " | " << fixed(f.write.medianA, 2) << " | "
        << fixed(writeMB / f.write.medianA, 0) << " |  |  |  |\n"
        << "| SHA-256 of the file on one core, then that upload (the floor of a client that "
        << "must hash the file), median | " << fixed(f.writeFloor.medianA, 2) << " | "
        << fixed(writeMB / f.writeFloor.medianA, 0) << " |  |  |  |\n"
        << "| `cp` into the mount until landed and checked, median, against hash + upload | "
        << fixed(f.write.medianB, 2) << " | " << fixed(writeMB / f.write.medianB, 0) << " | "
        << ratioWithSpread(f.writeFloor) << " | ≥ 0.90 | " << met(f.writeFloor.medianRatio >= 0.9)
        << " |\n"
        << "| … the same against the upload alone, hash given (diagnostic) |  |  | "
        << ratioWithSpread(f.write) << " |  |  |\n"
        << "| … of which `cp` itself, until it ended (diagnostic), median | "
        << fixed(median(f.cpReturned), 2) << " | " << fixed(writeMB / median(f.cpReturned), 0)
        << " |  |  |  |\n"
        << "| … SHA-256 of the file on one core (diagnostic), median | " << fixed(median(f.hash), 2)
        << " | " << fixed(writeMB / median(f.hash), 0) << " |  |  |  |\n";
  if (f.has("list"))
    out << "| `ls -l` of " << listed << " items, first listing, idle, median of 3 | "
        << fixed(f.listIdle, 3) << " |  |  |  |  |\n"
        << "| `ls -l` of " << listed << " other items while " << f.slow
        << " slow downloads wait, median of 3 | " << fixed(f.listBusy, 3) << " |  | "
        << fixed(busyRatio, 2) << " × idle | ≤ 2 × idle | " << met(busyRatio <= 2) << " |\n"
        << "| `ls -l` of " << items << " items, first listing | " << fixed(f.listFirst, 2)
        << " |  |  | a few s (≤ 5) | " << met(f.listFirst <= 5) << " |\n"
        << "| … `ls -l` again, listing held (diagnostic) | " << fixed(f.listAgain, 3)
        << " |  |  |  |  |\n";
  if (f.has("small")) out << smallRows(f.small);
  if (f.has("backlog")) out << backlogRows(f.backlog);
  out << "\n";
  if (f.has("list"))
    out << "Slow downloads: the service held each request for a file's contents " << f.slowMs
        << " ms before answering; " << f.slowSeen << " of the " << f.slow
        << " `cat`s had reached the service when the listings ran (the host asks for contents "
        << "only as far as it runs downloads at once). Load (1 min) at the idle listings "
        << f.loadIdle << ", at the busy ones " << f.loadBusy << ".\n\n";
  if (f.has("read"))
    out << "Reads, " << size << " each (plain download, then `cat` through the mount):\n\n"
        << pairLines(f.read, "download", "`cat`") << "\n";
  if (f.has("write"))
    out << "Writes, " << wsize << " each (the file's SHA-256 on one core, the plain client's "
        << "upload given that hash, then `cp` into the mount until landed and checked). The "
        << "target is judged against hash + upload: the service's upload begins with the file's "
        << "size and SHA-256, so no client can send a byte of a file it has not hashed, and the "
        << "mount is handed its bytes only by the `cp`; the plain client here is given the hash, "
        << "which only a client that already hashed the file has. The ratio to the upload alone "
        << "is shown beside it. The service runs on this machine, so a pair's mount side "
        << "(which holds the host's staged copy while the service receives and checks) is "
        << "slowed when free memory runs short: free memory at each pair's start is shown.\n\n"
        << writePairLines(f) << "\n";
  if (f.has("small")) out << smallDetail(f.small);
  if (f.has("backlog")) out << "\n" << backlogDetail(f.backlog);
  return out.str();
}

// Waits until the service holds `file` with `size` bytes: it moves a file
// into place only once it has checked it.
void waitLanded(const fs::path& file, std::int64_t size, const fs::path& hostLog) {
  Stopwatch t;
  std::error_code notYet;
  while (!fs::exists(file, notYet) ||
         static_cast<std::int64_t>(fs::file_size(file, notYet)) != size) {
    if (t.seconds() > 1800)
      throw std::runtime_error(file.string() + " never landed; see " + hostLog.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends a write pair: waits until the host has finished with its staged
// copy, then removes the mount's landed file from the service's folder (its
// files live in memory, in /dev/shm; the plain side's went before the
// `cp`). Each pair then starts with the memory the first one had: kept,
// five 1 GiB pairs would hold 10 GiB there, and the later pairs' copies
// would run short of memory the first had.
void forgetPair(const fs::path& unsent, const fs::path& landed) {
  Stopwatch t;
  std::error_code error;
  while (!fs::is_empty(unsent, error) && !error && t.seconds() < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::remove(landed, error);
}

// The sections TROV_BENCH_MOUNT_ONLY names (all when unset); "read" alone
// with TROV_BENCH_MOUNT_READS_ONLY=1.
std::set<std::string> sectionsChosen() {
  const std::set<std::string> all{"read", "write", "list", "small", "backlog", "notes"};
  if (envNumber("TROV_BENCH_MOUNT_READS_ONLY", 0) != 0) return {"read"};
  const char* only = std::getenv("TROV_BENCH_MOUNT_ONLY");
  if (!only || !*only) return all;
  std::set<std::string> chosen;
  std::istringstream in(only);
  for (std::string name; std::getline(in, name, ',');) {
    if (!all.contains(name))
      throw std::runtime_error("TROV_BENCH_MOUNT_ONLY: no section " + name +
                               " (read, write, list, small, backlog, notes)");
    chosen.insert(name);
  }
  return chosen;
}

// Keeps a disk flushing, as another program's database or log would: 1 MiB
// appended to `file` and fsynced, again and again (from the start again at
// 256 MiB), until it goes.
class BusyDisk {
 public:
  explicit BusyDisk(fs::path file)
      : file_(std::move(file)), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~BusyDisk() {
    thread_.request_stop();
    thread_.join();
    std::error_code ignored;
    fs::remove(file_, ignored);
  }
  BusyDisk(const BusyDisk&) = delete;
  BusyDisk& operator=(const BusyDisk&) = delete;

  double flushesPerSecond() const { return static_cast<double>(flushes_) / since_.seconds(); }

 private:
  void run(std::stop_token stop) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file_.string());
    const std::string block(MiB, 'b');
    off_t at = 0;
    while (!stop.stop_requested()) {
      if (at >= 256 * MiB && ::ftruncate(fd, 0) == 0) at = 0;
      if (::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()) ||
          ::fsync(fd) != 0)
        break;
      at += MiB;
      ++flushes_;
    }
    ::close(fd);
  }

  fs::path file_;
  Stopwatch since_;
  std::atomic<long> flushes_{0};
  std::jthread thread_;  // last: it runs on the members above
};

// What the small files' pairs work with.
struct SmallRun {
  const ServiceProcess& service;
  HTTPTrovAPI& api;
  fs::path root;    // the mount
  fs::path landed;  // the service's files
  fs::path unsent;  // the host's unsent folder
  fs::path work;    // on the disk the host keeps its files on
  fs::path hostLog;
};

// One pair: the engine sends the folder of small files, then `cp -r` copies
// it into the mount, timed until the service's records hold every file.
SmallPair smallPair(const SmallFigures& f, const SmallRun& run, const fs::path& source,
                    const std::string& tag, bool busy) {
  SmallPair p;
  p.load = firstLoad();
  std::optional<BusyDisk> writer;
  if (busy) writer.emplace(run.work / "busy.bin");
  const Json engine = runEngine({{"baseURL", run.service.baseURL()},
                                 {"token", run.service.token()},
                                 {"paths", Json::array({source.string()})},
                                 {"destination", "Jobs/SmallEngine-" + tag},
                                 {"stateFolder", (run.work / ("engine-" + tag)).string()},
                                 {"timeoutSeconds", 1800}});
  if (engine.at("verified").get<std::int64_t>() != f.files)
    throw std::runtime_error("the engine sent " + engine.at("verified").dump() + " of " +
                             std::to_string(f.files) + " small files");
  p.engine = engine.at("seconds").get<double>();

  const std::string folder = "Jobs/SmallMount-" + tag;
  Stopwatch t;
  timed("cp -r " + quoted(source) + " " + quoted(run.root / folder));
  p.cp = t.seconds();
  // The files land in the service's folder a moment before its records
  // commit; the folder is cheap to count, the records are the word.
  while (filesIn(run.landed / folder) < f.files && t.seconds() < f.limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (;;) {
    p.landed = recordsIn(run.api, folder);
    if (p.landed >= f.files || t.seconds() >= f.limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  p.mount = t.seconds();
  if (writer) p.flushes = writer->flushesPerSecond();
  writer.reset();
  waitDrained(run.unsent, run.hostLog);
  if (const auto held = recordsIn(run.api, folder); held != f.files)
    throw std::runtime_error("the service holds " + std::to_string(held) + " of the " +
                             std::to_string(f.files) + " files copied into the mount");
  return p;
}

void measureSmall(SmallFigures& f, int pairs, const SmallRun& run) {
  const fs::path source = run.work / "small";
  makeFiles(source, f.files, f.kib * 1024, 29);
  settleFileSystem(run.work);  // a person's files have long been on disk
  for (const bool busy : {false, true})
    for (int k = 0; k < pairs; ++k) {
      const std::string tag = std::string(busy ? "busy-" : "quiet-") + std::to_string(k);
      const SmallPair p = smallPair(f, run, source, tag, busy);
      (busy ? f.busy : f.quiet).push_back(p);
      say("small files, " + std::string(busy ? "disk kept flushing" : "quiet disk") + ", pair " +
          std::to_string(k + 1) + ": engine " + fixed(p.engine, 2) + " s, cp " + fixed(p.cp, 2) +
          " s, " + std::to_string(p.landed) + " landed in " + fixed(p.mount, 2) + " s, ratio " +
          fixed(smallRatio(p, f.files), 2) +
          (busy ? ", " + fixed(p.flushes, 0) + " fsyncs/s" : "") + ", load " + p.load);
    }
  fs::remove_all(source);
}

Figures measure() {
  Figures f;
  f.largeBytes = static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_MIB", 256)) * MiB;
  f.writeBytes = static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_WRITE_MIB", 1024)) * MiB;
  f.items = static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_ITEMS", 10000));
  f.listed = static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_LISTED", 300));
  f.slow = std::max(1, static_cast<int>(envNumber("TROV_BENCH_MOUNT_SLOW", 16)));
  f.slowMs = static_cast<int>(envNumber("TROV_BENCH_MOUNT_SLOW_MS", 30000));
  f.sections = sectionsChosen();
  const int readPairs =
      f.has("read") ? std::max(3, static_cast<int>(envNumber("TROV_BENCH_MOUNT_PAIRS", 3))) : 0;
  const int writePairs =
      f.has("write") ? std::max(1, static_cast<int>(envNumber("TROV_BENCH_MOUNT_WRITE_PAIRS", 3)))
                     : 0;
  f.small.files =
      f.has("small") ? static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_SMALL", 2000)) : 0;
  f.small.kib = static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_SMALL_KIB", 4));
  f.small.limit = envNumber("TROV_BENCH_MOUNT_SMALL_LIMIT", 300);
  const int smallPairs =
      std::max(1, static_cast<int>(envNumber("TROV_BENCH_MOUNT_SMALL_PAIRS", 3)));
  constexpr int listings = 3;
  f.date = utcNow();
  f.loadStart = loadAverage();

  TempFolder work("trov-mount-bench");
  const fs::path& w = work.path();
  const std::int64_t serviceHolds = readPairs * f.largeBytes + 2 * writePairs * f.writeBytes +
                                    4 * smallPairs * f.small.files * f.small.kib * 1024 + 512 * MiB;
  const fs::path shm = freeBytes("/dev/shm") > serviceHolds + f.largeBytes ? fs::path("/dev/shm")
                                                                           : temporaryFolder();
  TempFolder serviceFolder("trov-mount-bench-service", shm);
  ServiceProcess service(TROV_SERVICE_PROGRAM, serviceFolder.path(), 8 * MiB);
  const fs::path landedFiles = serviceFolder.path() / "data" / "files";

  enterSession(w);

  if (!f.has("list")) f.items = f.listed = f.slow = 0;
  say("sending " + std::to_string(readPairs) + " × " + std::to_string(f.largeBytes / MiB) +
      " MiB, " + std::to_string(f.slow) + " files to download slowly and " +
      std::to_string(f.items + 2 * listings * f.listed) + " small files to the service");
  std::vector<fs::path> large;
  for (int i = 0; i < readPairs; ++i) {
    large.push_back(shm == "/dev/shm" ? serviceFolder.path() / ("large-" + std::to_string(i))
                                      : w / ("large-" + std::to_string(i)));
    makeFile(large.back(), f.largeBytes, 7 + static_cast<std::uint64_t>(i));
  }
  if (!large.empty()) upload(service, large, "Jobs/Bench");
  for (const auto& file : large) fs::remove(file);
  if (f.has("list")) {
    upload(service, makeFiles(w / "many", f.items, 64, 11), "Jobs/Many");
    fs::remove_all(w / "many");
    upload(service, makeFiles(w / "slow", f.slow, 1 * MiB, 13), "Jobs/Slow");
    fs::remove_all(w / "slow");
    for (const char* kind : {"Idle", "Busy"})
      for (int k = 0; k < listings; ++k) {
        const std::string folder = std::string(kind) + "-" + std::to_string(k);
        upload(service, makeFiles(w / folder, f.listed, 64, 17 + k), "Jobs/" + folder);
        fs::remove_all(w / folder);
      }
  }
  const fs::path written = w / "written.bin";
  std::string writtenSha;
  if (f.has("write")) {
    makeFile(written, f.writeBytes, 23);
    // A person's file has long been on disk; this one, just made, would be
    // written back during the pairs, and its dirty pages would count against
    // the staged copy's (the kernel slows writers past a share of memory).
    settleFileSystem(w);
    writtenSha = measureSha256({{"files", Json::array({written.string()})}}).at("sha256").at(0);
  }

  HTTPTrovAPI api(
      service.baseURL(), [token = service.token()] { return std::optional(token); },
      std::make_shared<LANRouter>(), "bench");
  if (!f.has("read") && !f.has("list")) api.createFolder("Jobs", {});
  writeConnection(service, *api.item(std::string("Jobs"), {}).parent, w);

  const RegisteredDomain domain = DomainRegistry::standard().add("trov-bench", "Bench Films");
  const fs::path root = domain.visibleFolder;
  const fs::path hostLog = w / "finder.log";
  const pid_t host = startHost(hostLog);
  struct Stop {
    pid_t host;
    fs::path root;
    ~Stop() {
      ::kill(host, SIGTERM);
      ::waitpid(host, nullptr, 0);
      ::umount2(root.c_str(), MNT_DETACH);
    }
  } stop{host, root};
  std::error_code notYet;
  for (int tries = 0; !fs::exists(root / "Jobs", notYet); ++tries) {
    if (tries > 300 || ::waitpid(host, nullptr, WNOHANG) == host)
      throw std::runtime_error("TrovFinder did not mount " + root.string() + "; see " +
                               hostLog.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Reads: download, cat, download, cat, … each pair on its own file.
  std::vector<Pair> reads;
  for (int i = 0; i < readPairs; ++i) {
    Pair p;
    p.load = firstLoad();
    const auto id = api.item("Jobs/Bench/" + large[i].filename().string(), {}).id;
    p.a = plainDownload(service.baseURL(), service.token(), id, w / "home" / "plain.bin");
    fs::remove(w / "home" / "plain.bin");
    const auto file = root / "Jobs/Bench" / large[i].filename();
    p.b = timed("cat " + quoted(file) + " >/dev/null");
    if (i == 0) f.catAgain = timed("cat " + quoted(file) + " >/dev/null");
    if (fs::file_size(file) != static_cast<std::uintmax_t>(f.largeBytes))
      throw std::runtime_error("the mount shows the wrong size");
    say("read pair " + std::to_string(i + 1) + ": download " + fixed(p.a, 2) + " s, cat " +
        fixed(p.b, 2) + " s, load " + p.load);
    reads.push_back(p);
  }
  if (!reads.empty()) f.read = summarise(reads);

  // Writes: the plain client's upload, then cp into the mount until the
  // service holds the file checked. The service's files live in memory
  // (/dev/shm): what it holds of the reads is removed first, and each side
  // of a pair runs with nothing of the pair's other side held there. The
  // mount's side needs more memory at once than the plain side (the host's
  // staged copy, beside the service's file of the upload's bytes); when
  // free memory runs out, the service's receiving thread spends seconds
  // more on fresh pages (on this kind of virtual machine the host takes
  // back free pages, and a page handed out again can cost a fault on first
  // touch), and that would be counted against the mount.
  for (const auto& file : large) fs::remove(landedFiles / "Jobs/Bench" / file.filename());
  // The reads leave the host's fetched contents (a gigabyte and more) dirty
  // on the disk file system, which a person's machine would have written
  // back long before the next large copy (as the written file was, above);
  // left dirty, they slowed the mount's sides of the pairs (0.69–0.90
  // against 0.94–0.96 written back first, the same runs in turns).
  settleFileSystem(w);
  if (writePairs > 0) fs::create_directory(root / "Jobs/Written");
  std::vector<Pair> writes;
  for (int i = 0; i < writePairs; ++i) {
    Pair p;
    p.load = firstLoad();
    f.freeAtWrite.push_back(freeMemoryGiB());
    const std::string name = "written-" + std::to_string(i) + ".bin";
    timingMark("bench: write pair " + std::to_string(i + 1) + ", hashing");
    f.hash.push_back(
        measureSha256({{"files", Json::array({written.string()})}}).at("seconds").get<double>());
    timingMark("bench: plain upload");
    p.a = plainUpload(service, written, "Jobs/Plain/" + name, writtenSha);
    fs::remove(landedFiles / "Jobs/Plain" / name);
    timingMark("bench: cp");
    Stopwatch t;
    timed("cp " + quoted(written) + " " + quoted(root / "Jobs/Written" / name));
    f.cpReturned.push_back(t.seconds());
    timingMark("bench: cp ended");
    waitLanded(landedFiles / "Jobs/Written" / name, f.writeBytes, hostLog);
    p.b = t.seconds();
    timingMark("bench: landed seen");
    forgetPair(domain.unsentFolder, landedFiles / "Jobs/Written" / name);
    say("write pair " + std::to_string(i + 1) + ": SHA-256 " + fixed(f.hash.back(), 2) +
        " s, upload " + fixed(p.a, 2) + " s, cp " + fixed(f.cpReturned.back(), 2) + " s, landed " +
        fixed(p.b, 2) + " s, load " + p.load);
    writes.push_back(p);
  }
  if (!writes.empty()) {
    f.write = summarise(writes);
    for (std::size_t i = 0; i < writes.size(); ++i) writes[i].a += f.hash[i];
    f.writeFloor = summarise(writes);
  }
  fs::remove(written);

  if (f.has("small"))
    measureSmall(f.small, smallPairs,
                 SmallRun{service, api, root, landedFiles, domain.unsentFolder, w, hostLog});
  if (f.has("backlog"))
    f.backlog =
        measureBacklog(BacklogRun{service.baseURL(), api, root, domain.unsentFolder, hostLog});
  if (!f.has("list")) {
    f.loadEnd = loadAverage();
    return f;
  }

  const auto many = quoted(root / "Jobs/Many");
  f.listFirst = timed("ls -l " + many + " >/dev/null");
  f.listAgain = timed("ls -l " + many + " >/dev/null");
  const auto shown = std::distance(fs::directory_iterator(root / "Jobs/Many"), {});
  if (shown != f.items)
    throw std::runtime_error("the mount lists " + std::to_string(shown) + " items, not " +
                             std::to_string(f.items));
  say("ls -l of " + std::to_string(f.items) + " items: " + fixed(f.listFirst, 2) + " s, again " +
      fixed(f.listAgain, 3) + " s");
  if (const char* profile = std::getenv("TROV_BENCH_MOUNT_PROFILE"); profile && *profile)
    std::system((std::string(profile) + " " + many).c_str());

  // Listings, idle and then while slow downloads of other files wait; last,
  // since the slow downloads go on in the host after their readers end.
  std::vector<double> idle, busy;
  f.loadIdle = firstLoad();
  for (int k = 0; k < listings; ++k)
    idle.push_back(
        timed("ls -l " + quoted(root / ("Jobs/Idle-" + std::to_string(k))) + " >/dev/null"));
  const int askedBefore = downloadsAsked(service.baseURL());
  control(service.baseURL(), "POST", "control/faults",
          Json({{"method", "GET"},
                {"path", "/api/file/*"},
                {"action", "delay"},
                {"delay_ms", f.slowMs},
                {"times", f.slow}})
              .dump());
  std::vector<pid_t> readers;
  std::vector<fs::path> slowFiles;
  for (const auto& entry : fs::directory_iterator(root / "Jobs/Slow"))
    slowFiles.push_back(entry.path());
  for (const auto& file : slowFiles) readers.push_back(startReader(file));
  // As many as the host starts at once, given a moment to get going.
  Stopwatch waited;
  while (waited.seconds() < 5 && downloadsAsked(service.baseURL()) - askedBefore < f.slow)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.slowSeen = downloadsAsked(service.baseURL()) - askedBefore;
  f.loadBusy = firstLoad();
  for (int k = 0; k < listings; ++k)
    busy.push_back(
        timed("ls -l " + quoted(root / ("Jobs/Busy-" + std::to_string(k))) + " >/dev/null"));
  for (const pid_t reader : readers) {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
  }
  control(service.baseURL(), "DELETE", "control/faults");
  f.listIdle = median(idle);
  f.listBusy = median(busy);
  say("ls -l of " + std::to_string(f.listed) + " items: idle " + fixed(f.listIdle, 3) +
      " s, with " + std::to_string(f.slowSeen) + " slow downloads " + fixed(f.listBusy, 3) + " s");
  f.loadEnd = loadAverage();
  return f;
}

}  // namespace
}  // namespace trov::bench

int main(int argc, char** argv) {
  using namespace trov::bench;
  std::string results;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--results" && i + 1 < argc) {
      results = argv[++i];
    } else {
      std::cerr << "usage: trov-mount-bench [--results FILE]\n";
      return 2;
    }
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::cerr << "trov-mount-bench: no /dev/fuse to mount with; nothing measured\n";
    return 1;
  }
  try {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto sections = sectionsChosen();
    std::string text = sections.size() == 1 && sections.contains("notes")
                           ? "# The trov through the file manager's mount\n"
                           : report(measure());
    if (sections.contains("notes")) text += notesStartReport(measureNotesStart());
    std::cout << text;
    if (!results.empty()) {
      std::ofstream out(results);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + results);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "trov-mount-bench: " << error.what() << "\n";
    return 1;
  }
}
