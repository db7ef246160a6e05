/*
 * Gives the benchmarks their surroundings: clocks and readings of the machine, repeatable test
 * files, and processes to measure. runChild and ServiceProcess both start programs through spawn
 * and then poll them, one until the child has ended, the other until the service is ready.
 * Requests, answers and output pass through files in a folder that the caller provides. Failed
 * system calls mostly become exceptions through fail, while several readings fall back to 0, 1 or
 * NaN.
 */
#include "Harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Platform/Json.hpp"

namespace fs = std::filesystem;

// Handed to posix_spawn, so that started programs get this process's environment.
extern char** environ;

namespace trov::bench {

namespace {

// Reads errno, so it has to be called straight after the failed call, before anything else can
// change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A file that is missing or cannot be opened gives an empty string, not an error. The start of
// ServiceProcess relies on this while it waits for output to appear.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  // write() may take only part of the data, so the loop moves on by what was taken. An interrupted
  // call has written nothing and is simply repeated.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path.string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Starts `args[0]` with its standard output in a file, and its standard error
// in another or in the same.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out,
            const fs::path* err = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added. Standard output has to be opened first, because
  // without err standard error becomes a copy of it, and both then share one position in the file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  else
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which outlive the call. The list has to end with
  // a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A session of its own, and with it a scheduling group of its own: on a
  // shared machine the client's CPU then does not come out of the service's
  // share (nor the service's out of the client's), as it would not with the
  // service on another machine.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // posix_spawn does not search PATH, so args[0] has to be a path to the program, also when it
  // comes from a wrapper.
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, where fail looks for it.
    errno = rc;
    fail("cannot start " + args[0]);
  }
  return pid;
}

}  // namespace

// Unlike the time of day, this clock does not jump when the system time is set. Only differences
// between two readings mean anything.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

fs::path temporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as not set.
  return base && *base ? base : "/tmp";
}

std::int64_t freeBytes(const fs::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return 0;
  // f_bavail is the space open to ordinary users, in units of f_frsize: 1000 blocks of 4096 bytes
  // are 4096000 bytes. A folder that cannot be asked counts as full.
  return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

TempFolder::TempFolder(const std::string& prefix, const fs::path& base) {
  std::string pattern = ((base.empty() ? temporaryFolder() : base) / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in the string itself, so the name is only known afterwards.
  if (!::mkdtemp(pattern.data())) fail("cannot make a folder like " + pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;  // a folder left behind costs only space
  // This form reports through the error code, as an exception must not leave a destructor.
  fs::remove_all(path_, ignored);
}

int coreCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string loadAverage() {
  std::istringstream in(readText("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// The same size and seed give the same bytes on the same kind of machine, and an existing file is
// replaced.
void makeFile(const fs::path& path, std::int64_t size, std::uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path.string());
  // The added word keeps the block from being empty. For 10 bytes it holds 10 / 8 + 1 = 2 words,
  // 16 bytes, of which 10 are written.
  std::vector<std::uint64_t> block(std::min<std::int64_t>(size, MiB) / 8 + 1);
  // xorshift would stay at 0 for good if it started there; with the 1 added, seed 0 starts at 1.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::int64_t written = 0; written < size;) {
    // The block is filled anew each time round with x carried on, so a large file does not repeat
    // one block.
    for (auto& word : block) {  // xorshift64*
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      word = x * 0x2545F4914F6CDD1Dull;
    }
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8)));
    writeAll(fd, reinterpret_cast<const char*>(block.data()), n, path);
    written += static_cast<std::int64_t>(n);
  }
  ::close(fd);
}

std::vector<fs::path> makeFiles(const fs::path& folder, std::int64_t count, std::int64_t size,
                                std::uint64_t seed) {
  fs::create_directories(folder);
  std::vector<fs::path> files;
  files.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06lld.bin", static_cast<long long>(i));
    files.push_back(folder / name);
    // Each file has its own seed, so their contents differ. Three files from seed 5 use 5, 6 and
    // 7, and a second set starting at 6 would repeat two of them.
    makeFile(files.back(), size, seed + static_cast<std::uint64_t>(i));
  }
  return files;
}

void warmCache(const std::vector<fs::path>& files) {
  // The data is read and thrown away; the point is that the system then has it in its page cache,
  // and later reads need not wait for the disk.
  std::vector<char> buffer(MiB);
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + f.string());
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

namespace {

// The "Threads:" line of /proc/PID/status; 0 once the process is gone.
int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The 8 steps over "Threads:", and atoi skips the white space before the number.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

}  // namespace

double ownPeakRssMiB() {
  std::ifstream in("/proc/self/status");
  // The kernel keeps this highest value itself, so nothing has to be sampled. 20480 kB give 20
  // MiB.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;  // kB
  return NAN;
}

// The file names in scratch are fixed, so two runs at the same time need a folder each. The
// wrapper's words come before the program: {"/usr/bin/env"} makes it "/usr/bin/env self --child
// request answer".
ChildRun runChild(const fs::path& self, const Json& request, const fs::path& scratch,
                  const std::vector<std::string>& wrapper) {
  fs::path requestFile = scratch / "request.json";
  fs::path answerFile = scratch / "answer.json";
  fs::path outFile = scratch / "child.out";
  {
    // The block closes the stream, so the request is fully written before the child starts.
    std::ofstream out(requestFile);
    out << request.dump(1);
  }
  // An answer left by an earlier run must not be taken for this one's.
  fs::remove(answerFile);
  std::vector<std::string> args = wrapper;
  args.insert(args.end(), {self.string(), "--child", requestFile.string(), answerFile.string()});
  pid_t pid = spawn(args, outFile);
  int status = 0;
  struct rusage usage {};
  int peakThreads = 0;
  for (;;) {
    // Gives 0 while the child runs, and its pid once, together with the resources it used.
    pid_t ended = ::wait4(pid, &status, WNOHANG, &usage);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) fail("cannot wait for the child");
    // Looked at about every 10 ms and only for the started process, so a short burst of threads
    // can be missed and the peak is a lower bound.
    peakThreads = std::max(peakThreads, threadCount(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the " + request.value("kind", std::string("?")) + " run failed:\n" +
                             readText(outFile));
  ChildRun run;
  run.answer = Json::parse(readText(answerFile));
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // The child measures this itself and puts it in its answer; without it the value is NaN.
  run.peakRssMiB = run.answer.value("peakRssMiB", NAN);
  run.contextSwitches = usage.ru_nvcsw + usage.ru_nivcsw;
  run.voluntarySwitches = usage.ru_nvcsw;
  run.peakThreads = peakThreads;
  return run;
}

Json ChildRun::answerWithCost() const {
  // Works on a copy, so answer stays as the child gave it. Keys of the same name are replaced in
  // the copy.
  Json out = answer;
  out["cpuSeconds"] = cpuSeconds;
  out["peakRssMiB"] = peakRssMiB;
  out["contextSwitches"] = contextSwitches;
  out["voluntarySwitches"] = voluntarySwitches;
  out["peakThreads"] = peakThreads;
  return out;
}

double processCpuSeconds(pid_t pid) {
  // Fields 14 and 15 of /proc/PID/stat, after the command name in brackets.
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and brackets, so the last bracket is the one that ends
  // it. Two characters on, the text begins with field 3, where the count below starts.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  // The fields count clock ticks: 150 and 50 at 100 ticks a second are 2 s.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ServiceProcess::ServiceProcess(const fs::path& program, const fs::path& folder,
                               std::int64_t chunkSize) {
  fs::create_directories(folder / "data");
  fs::path out = folder / "service.out";
  fs::path err = folder / "service.err";
  fs::path tokenFile = folder / "token";
  pid_ = spawn(
      {program.string(), "--data", (folder / "data").string(), "--host", "127.0.0.1", "--port", "0",
       "--chunk-size", std::to_string(chunkSize), "--sample-token", tokenFile.string()},
      out, &err);
  // It prints where it listens, then writes the token file.
  const std::string marker = "listening on ";
  // 600 tries of 50 ms make the 30 s of the message below.
  for (int tries = 0; tries < 600; ++tries) {
    std::string text = readText(out);
    auto at = text.find(marker);
    if (at != std::string::npos && fs::exists(tokenFile)) {
      auto end = text.find('\n', at);
      baseURL_ = text.substr(at + marker.size(), end - at - marker.size());
      token_ = readText(tokenFile);
      while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
      // An empty token is not taken as ready, and the loop tries again.
      if (!token_.empty()) return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is already reaped and its number may go to another one, so stop() must not
      // signal it.
      pid_ = -1;
      throw std::runtime_error("the trov service ended at start:\n" + readText(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The destructor does not run when a constructor throws, so the process has to be ended here.
  stop();
  throw std::runtime_error("the trov service did not start within 30 s:\n" + readText(err));
}

ServiceProcess::~ServiceProcess() {
  stop();
}

void ServiceProcess::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 5 s for an orderly end before SIGKILL. The waits also reap the process, so no
  // zombie is left.
  for (int tries = 0; tries < 100; ++tries) {  // it looks for SIGTERM every 200 ms
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace trov::bench
