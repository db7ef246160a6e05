// trov-mount-bench: the trov in the file manager, measured through a real
// FUSE mount made by the TrovFinder program against the local trov service on
// loopback.
//
//   trov-mount-bench [--results FILE]
//
// - `cat` of a large trov file through the mount, the first time (the host
//   fetches the contents, then the kernel reads them), against a plain
//   libcurl download of the same file into a file on the same file system;
// - `ls -l` of a trov folder of many items through the mount, the first
//   time (the host lists the folder from the service) and again.
//
// Sizes come from the environment (defaults in brackets):
//   TROV_BENCH_MOUNT_MIB [256]      the large file
//   TROV_BENCH_MOUNT_ITEMS [10000]  items in the listed folder
//   TROV_BENCH_REPEAT [1]           best of this many runs (each read is of
//                                   a file never read through the mount before)
//   TROV_BENCH_MOUNT_PROFILE        a command run at the end with the folder of
//                                   many items as its argument, the host still
//                                   running (its log: finder.log beside HOME),
//                                   for finding where time goes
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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Harness.hpp"
#include "Limits.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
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

// TrovFinder as the person's session starts it, its output in `log`.
pid_t startHost(const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = TROV_FINDER_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Figures {
  std::int64_t largeBytes = 0;
  std::int64_t items = 0;
  int repeat = 1;
  double plain = 0;      // seconds, best
  double catFirst = 0;   // seconds, best
  double catAgain = 0;   // seconds, best
  double listFirst = 0;  // seconds
  double listAgain = 0;  // seconds
  std::string date, loadStart, loadEnd;
};

std::string report(const Figures& f) {
  const double mb = static_cast<double>(f.largeBytes) / MB;
  const double ratio = f.plain / f.catFirst;
  const std::string size = std::to_string(f.largeBytes / MiB) + " MiB";
  const std::string items = std::to_string(f.items);
  std::ostringstream out;
  out << "# The trov through the file manager's mount\n\n"
      << "Run " << f.date << " on " << coreCount() << " cores; load average (1, 5, 15 min) "
      << f.loadStart << " at the start, " << f.loadEnd << " at the end. The TrovFinder program "
      << "mounts one domain with FUSE against the local trov service on loopback (its files in "
      << "/dev/shm); the host keeps fetched contents, and the plain download writes, on the "
      << "same disk file system. Best of " << f.repeat << " run(s); MB = 10^6 bytes. Made by "
      << "`make bench` (`trov-mount-bench`).\n\n"
      << "| measurement | time s | MB/s | ratio | target |  |\n"
      << "|---|---:|---:|---:|---:|---:|\n"
      << "| plain download, 1 × " << size << " (libcurl, one GET, into a file) | "
      << fixed(f.plain, 2) << " | " << fixed(mb / f.plain, 0) << " |  |  |  |\n"
      << "| `cat` through the mount, first read (fetch, then read) | " << fixed(f.catFirst, 2)
      << " | " << fixed(mb / f.catFirst, 0) << " | " << fixed(ratio, 2) << " | ≥ 0.80 | "
      << (ratio >= 0.8 ? "met" : "**missed**") << " |\n"
      << "| … `cat` again, contents held (diagnostic) | " << fixed(f.catAgain, 3) << " | "
      << fixed(mb / f.catAgain, 0) << " |  |  |  |\n"
      << "| `ls -l` of " << items << " items, first listing | " << fixed(f.listFirst, 2)
      << " |  |  | a few s (≤ 5) | " << (f.listFirst <= 5 ? "met" : "**missed**") << " |\n"
      << "| … `ls -l` again, listing held (diagnostic) | " << fixed(f.listAgain, 3)
      << " |  |  |  |  |\n\n"
      << "Ratio: the plain download's time over the first `cat`'s.\n";
  return out.str();
}

Figures measure() {
  Figures f;
  f.largeBytes = static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_MIB", 256)) * MiB;
  f.items = static_cast<std::int64_t>(envNumber("TROV_BENCH_MOUNT_ITEMS", 10000));
  f.repeat = std::max(1, static_cast<int>(envNumber("TROV_BENCH_REPEAT", 1)));
  f.date = utcNow();
  f.loadStart = loadAverage();

  TempFolder work("trov-mount-bench");
  const fs::path& w = work.path();
  const fs::path shm = freeBytes("/dev/shm") > 3 * f.repeat * f.largeBytes + 512 * MiB
                           ? fs::path("/dev/shm")
                           : temporaryFolder();
  TempFolder serviceFolder("trov-mount-bench-service", shm);
  ServiceProcess service(TROV_SERVICE_PROGRAM, serviceFolder.path(), 8 * MiB);

  // The person's session: home, runtime folder, state and group container.
  for (const auto& [name, folder] :
       std::vector<std::pair<const char*, fs::path>>{{"HOME", w / "home"},
                                                     {"XDG_RUNTIME_DIR", w / "run"},
                                                     {"XDG_STATE_HOME", w / "state"},
                                                     {"TROV_GROUP_CONTAINER", w / "group"}}) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    ::setenv(name, folder.c_str(), 1);
  }

  say("sending " + std::to_string(f.repeat) + " × " + std::to_string(f.largeBytes / MiB) +
      " MiB and " + std::to_string(f.items) + " small files to the service");
  std::vector<fs::path> large;
  for (int i = 0; i < f.repeat; ++i) {
    large.push_back(shm == "/dev/shm" ? serviceFolder.path() / ("large-" + std::to_string(i))
                                      : w / ("large-" + std::to_string(i)));
    makeFile(large.back(), f.largeBytes, 7 + static_cast<std::uint64_t>(i));
  }
  upload(service, large, "Jobs/Bench");
  for (const auto& file : large) fs::remove(file);
  upload(service, makeFiles(w / "many", f.items, 64, 11), "Jobs/Many");
  fs::remove_all(w / "many");

  HTTPTrovAPI api(
      service.baseURL(), [token = service.token()] { return std::optional(token); },
      std::make_shared<LANRouter>(), "bench");
  SharedConnection connection;
  connection.server = service.baseURL();
  connection.token = service.token();
  connection.clientName = "Bench Films";
  connection.rootID = *api.item(std::string("Jobs"), {}).parent;
  connection.level = 5;
  if (!SharedStore::write(connection, w / "group"))
    throw std::runtime_error("cannot write the connection");

  f.plain = 1e9;
  for (int i = 0; i < f.repeat; ++i) {
    const auto id = api.item("Jobs/Bench/" + large[i].filename().string(), {}).id;
    f.plain = std::min(
        f.plain, plainDownload(service.baseURL(), service.token(), id, w / "home" / "plain.bin"));
    fs::remove(w / "home" / "plain.bin");
  }
  say("plain download: " + fixed(f.plain, 2) + " s");

  const RegisteredDomain domain = DomainRegistry::standard().add("trov-bench", "Bench Films");
  const fs::path root = domain.visibleFolder;
  const pid_t host = startHost(w / "finder.log");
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
                               (w / "finder.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  f.catFirst = f.catAgain = 1e9;
  for (int i = 0; i < f.repeat; ++i) {
    const auto file = quoted(root / "Jobs/Bench" / large[i].filename());
    f.catFirst = std::min(f.catFirst, timed("cat " + file + " >/dev/null"));
    f.catAgain = std::min(f.catAgain, timed("cat " + file + " >/dev/null"));
    if (fs::file_size(root / "Jobs/Bench" / large[i].filename()) !=
        static_cast<std::uintmax_t>(f.largeBytes))
      throw std::runtime_error("the mount shows the wrong size");
  }
  say("cat through the mount: " + fixed(f.catFirst, 2) + " s, again " + fixed(f.catAgain, 3) +
      " s");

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
    const std::string text = report(measure());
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
