// trov-bench: the upload road against this machine's own limits.
//
//   trov-bench [--quick] [--results FILE] [--only large,many,small,pace,scaling,growth]
//
// Measures, in one run and on loopback against the local trov service (a
// fresh one on a temporary folder for every upload run): the cached read
// rate, SHA-256 on one core and a plain libcurl upload of the same bytes;
// then the transfer engine on the same files, its pacing and its cost.
// Prints the table and, with --results, writes it there too.
//
// Sizes come from the environment (defaults in brackets):
//   TROV_BENCH_LARGE_MIB [2048]   the one large file
//   TROV_BENCH_MID_MIB [20]       the file whose memory the large one is held to
//   TROV_BENCH_MANY [1000]        number of 1 MiB files (size: TROV_BENCH_MANY_KIB [1024])
//   TROV_BENCH_SMALL [10000]      number of small files (size: TROV_BENCH_SMALL_KIB [4])
//   TROV_BENCH_FEW [1000]         the smaller and the larger number of small files
//   TROV_BENCH_LOTS [50000]       whose cost per file is compared (size: TROV_BENCH_SMALL_KIB)
//   TROV_BENCH_PACE_RATES [0.1,1,5]  MB/s limits of the pacing runs
//   TROV_BENCH_PACE_SECONDS [10]  how long each pacing run sends for
//   TROV_BENCH_CHUNK_MIB [8]      the service's chunk size
//   TROV_BENCH_REPEAT [1]         best of this many runs of the limits that are
//                                 not paired with an engine run (the cached read)
//   TROV_BENCH_PAIRS [3]          engine runs per road, each followed at once by
//                                 the runs of its floor (hash, plain client): the
//                                 ratio is judged on the median pair
//   TROV_BENCH_TIMEOUT [3600]     seconds before an engine run counts as hung
//   TROV_BENCH_POLL_INTERVAL      the engine's status poll interval in seconds
//                                 [the engine's own]; for finding where time goes
//   TROV_BENCH_QUICK_POLLS [1]    0 leaves out the diagnostic engine runs that
//                                 ask the status every 10 ms
//   TROV_BENCH_PROFILE_ENGINE     a command put before every engine run, such as
//                                 "/usr/bin/perf record -g -o /tmp/engine-%n.perf"
//                                 (%n: the run's number, from 1)
//   TROV_BENCH_PROFILE_PLAIN      the same before every plain client run
//   TROV_BENCH_SCALING_FEW, _MANY, _KIB  the service's scaling run (ServiceScaling.hpp)
//   TROV_BENCH_SERVICE_DIR        where the service keeps its files [/dev/shm
//                                 when it has room, else the temporary folder]
// --quick sets smaller defaults that fit in a few minutes on two cores.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "EngineRun.hpp"
#include "Harness.hpp"
#include "Limits.hpp"
#include "Platform/Json.hpp"
#include "Report.hpp"
#include "ServiceScaling.hpp"

namespace fs = std::filesystem;

#ifndef TROV_SERVICE_PROGRAM
#define TROV_SERVICE_PROGRAM "trov-service"
#endif

namespace trov::bench {
namespace {

struct Config {
  std::int64_t largeMiB = 2048;
  std::int64_t midMiB = 20;
  std::int64_t manyCount = 1000;
  std::int64_t manyKiB = 1024;
  std::int64_t smallCount = 10000;
  std::int64_t smallKiB = 4;
  std::int64_t fewCount = 1000;
  std::int64_t lotsCount = 50000;
  std::vector<double> paceRates{0.1, 1, 5};
  double paceSeconds = 10;
  std::int64_t chunkMiB = 8;
  int repeat = 1;
  int pairs = 3;
  double timeout = 3600;
  std::set<std::string> only{"large", "many", "small", "pace", "scaling", "growth"};
  std::string results;
  fs::path serviceDir;
  std::optional<double> pollInterval;
  bool quickPolls = true;
  std::vector<std::string> profileEngine;
  std::vector<std::string> profilePlain;
};

double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  try {
    return std::stod(v);
  } catch (const std::exception&) {
    throw std::runtime_error(std::string(name) + " is not a number: " + v);
  }
}

std::set<std::string> splitWords(const std::string& text) {
  std::set<std::string> words;
  std::stringstream in(text);
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty()) words.insert(w);
  return words;
}

Config configure(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      c.largeMiB = 512;
      c.manyCount = 200;
      c.smallCount = 2000;
      c.fewCount = 500;
      c.lotsCount = 5000;
      c.paceSeconds = 6;
    } else if (arg == "--results") {
      c.results = value();
    } else if (arg == "--only") {
      c.only = splitWords(value());
    } else {
      throw std::runtime_error("unknown argument " + arg +
                               "; usage: trov-bench [--quick] [--results FILE] [--only LIST]");
    }
  }
  auto n = [](const char* name, std::int64_t fallback) {
    return static_cast<std::int64_t>(envNumber(name, static_cast<double>(fallback)));
  };
  c.largeMiB = n("TROV_BENCH_LARGE_MIB", c.largeMiB);
  c.midMiB = n("TROV_BENCH_MID_MIB", c.midMiB);
  c.manyCount = n("TROV_BENCH_MANY", c.manyCount);
  c.manyKiB = n("TROV_BENCH_MANY_KIB", c.manyKiB);
  c.smallCount = n("TROV_BENCH_SMALL", c.smallCount);
  c.smallKiB = n("TROV_BENCH_SMALL_KIB", c.smallKiB);
  c.fewCount = n("TROV_BENCH_FEW", c.fewCount);
  c.lotsCount = n("TROV_BENCH_LOTS", c.lotsCount);
  c.paceSeconds = envNumber("TROV_BENCH_PACE_SECONDS", c.paceSeconds);
  c.chunkMiB = n("TROV_BENCH_CHUNK_MIB", c.chunkMiB);
  c.repeat = std::max<int>(1, static_cast<int>(n("TROV_BENCH_REPEAT", c.repeat)));
  c.pairs = std::max<int>(1, static_cast<int>(n("TROV_BENCH_PAIRS", c.pairs)));
  c.timeout = envNumber("TROV_BENCH_TIMEOUT", c.timeout);
  if (const char* dir = std::getenv("TROV_BENCH_SERVICE_DIR"); dir && *dir) c.serviceDir = dir;
  for (auto [name, into] : {std::pair{"TROV_BENCH_PROFILE_ENGINE", &c.profileEngine},
                            std::pair{"TROV_BENCH_PROFILE_PLAIN", &c.profilePlain}}) {
    if (const char* wrap = std::getenv(name); wrap && *wrap) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) into->push_back(w);
    }
  }
  c.quickPolls = envNumber("TROV_BENCH_QUICK_POLLS", 1) != 0;
  if (double poll = envNumber("TROV_BENCH_POLL_INTERVAL", -1); poll >= 0) c.pollInterval = poll;
  if (const char* rates = std::getenv("TROV_BENCH_PACE_RATES"); rates && *rates) {
    c.paceRates.clear();
    for (const auto& w : splitWords(rates)) c.paceRates.push_back(std::stod(w));
    std::sort(c.paceRates.begin(), c.paceRates.end());
  }
  return c;
}

std::string cpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string name, flags;
  for (std::string line; std::getline(in, line);) {
    auto value = [&] { return line.substr(line.find(':') + 2); };
    if (name.empty() && line.rfind("model name", 0) == 0) name = value();
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = " " + value() + " ";
  }
  if (flags.find(" sha_ni ") != std::string::npos) name += ", SHA extensions";
  return name;
}

// One road: the files, and the trov folder each run sends them to.
struct Road {
  std::string name;
  std::string label;
  std::vector<fs::path> files;
  std::vector<fs::path> adds;  // what the engine is given: the file or the folder
  std::int64_t bytes = 0;
  Json hashes = Json::array();
};

class Bench {
 public:
  Bench(Config config, fs::path self, fs::path service)
      : config_(std::move(config)), self_(std::move(self)), service_(std::move(service)) {
    if (config_.serviceDir.empty()) {
      // The service's storage is not part of the client's road: in memory,
      // its writes and its syncs of its records cost the same on every
      // machine. The largest road lands as chunks and then whole.
      std::int64_t largest =
          std::max(config_.largeMiB * MiB, config_.manyCount * config_.manyKiB * 1024);
      config_.serviceDir = freeBytes("/dev/shm") > 3 * largest + 512 * MiB ? fs::path("/dev/shm")
                                                                           : temporaryFolder();
    }
  }

  Json run() {
    Json results;
    results["run"] = {{"date", utcNow()},
                      {"cores", coreCount()},
                      {"cpu", cpuName()},
                      {"loadStart", loadAverage()},
                      {"repeat", config_.repeat},
                      {"pairs", config_.pairs},
                      {"chunkMiB", config_.chunkMiB},
                      {"serviceDir", config_.serviceDir.string()},
                      {"pollInterval", config_.pollInterval ? Json(*config_.pollInterval) : Json()},
                      {"engineBuilt", engineBuilt()}};
    say("load average at start: " + loadAverage());
    const std::int64_t chunk = config_.chunkMiB * MiB;

    if (want("large")) {
      Road large = oneFile("large", config_.largeMiB * MiB, 1);
      Road mid = oneFile("mid", config_.midMiB * MiB, 2);
      Json& r = results["roads"]["large"];
      r = describe(large);
      r["read"] = best("read " + large.label, [&] { return child("read", large); });
      r["sha"] = hashRun(large);
      if (engineBuilt()) {
        // Engine, hash and both plain uploads one after the other, so that
        // the load the machine is under falls alike on the engine and its
        // floor.
        pairRuns(r, large, [&](Json& pair) {
          pair["engine"] = timed("engine " + large.label, [&] { return engine(large, chunk, 0); });
          pair["sha"] = timed("SHA-256 " + large.label, [&] { return child("sha", large); });
          pair["sha"].erase("sha256");
          pair["plain"] =
              timed("plain upload " + large.label, [&] { return plain(large, 1, 1, chunk); });
          pair["plain4"] = timed("plain upload, 4 chunks at once, " + large.label,
                                 [&] { return plain(large, 1, 4, chunk); });
        });
        diagnosticRun(r, large, chunk);
        Json& m = results["roads"]["mid"];
        m = describe(mid);
        m["engine"] = best("engine " + mid.label, [&] { return engine(mid, chunk, 0); });
      } else {
        r["plain"] = best("plain upload " + large.label, [&] { return plain(large, 1, 1, chunk); });
        r["plain4"] = best("plain upload, 4 chunks at once, " + large.label,
                           [&] { return plain(large, 1, 4, chunk); });
      }
      fs::remove_all(data_.path() / "large");
    }
    // The growth roads (few, lots) measure how the cost per file grows with
    // the number of files; they leave out the diagnostic engine runs.
    for (const auto& [name, count, kib, seed, group] :
         {std::tuple{"many", config_.manyCount, config_.manyKiB, 1000, "many"},
          std::tuple{"small", config_.smallCount, config_.smallKiB, 100000, "small"},
          std::tuple{"few", config_.fewCount, config_.smallKiB, 200000, "growth"},
          std::tuple{"lots", config_.lotsCount, config_.smallKiB, 300000, "growth"}}) {
      if (!want(group)) continue;
      const bool growth = std::string(group) == "growth";
      Road road = manyFiles(name, count, kib * 1024, static_cast<std::uint64_t>(seed));
      Json& r = results["roads"][name];
      r = describe(road);
      r["sha"] = hashRun(road);
      if (engineBuilt()) {
        const bool floorHashes = std::string(name) == "many";
        pairRuns(r, road, [&](Json& pair) {
          pair["engine"] = timed("engine " + road.label, [&] { return engine(road, chunk, 0); });
          if (floorHashes) {
            pair["sha"] = timed("SHA-256 " + road.label, [&] { return child("sha", road); });
            pair["sha"].erase("sha256");
          }
          pair["plain"] =
              timed("plain client " + road.label, [&] { return plain(road, 4, 1, chunk); });
        });
        if (!growth) diagnosticRun(r, road, chunk);
      } else {
        r["plain"] = best("plain client " + road.label, [&] { return plain(road, 4, 1, chunk); });
      }
      fs::remove_all(data_.path() / name);
    }
    if (want("pace") && engineBuilt()) {
      results["pacing"] = Json::array();
      for (double rate : config_.paceRates) {
        auto bytesPerSecond = static_cast<std::int64_t>(rate * MB);
        auto size = static_cast<std::int64_t>(rate * MB * config_.paceSeconds);
        // 32 chunks or more, so the four slots all draw on the bucket and
        // the steady rate rests on many pieces.
        std::int64_t paceChunk = std::clamp<std::int64_t>(size / 32, 16 * 1024, chunk);
        Road road = oneFile("pace", size, 7);
        Json run = engine(road, paceChunk, bytesPerSecond);
        say(pacingLine(rate, run));
        results["pacing"].push_back(
            {{"limit", bytesPerSecond}, {"bytes", size}, {"chunk", paceChunk}, {"engine", run}});
        fs::remove_all(data_.path() / "pace");
      }
    }
    if (want("scaling"))
      results["serviceScaling"] = measureServiceScaling(
          {self_, service_, config_.serviceDir, data_.path(), scratch_.path(), chunk});
    results["run"]["loadEnd"] = loadAverage();
    say("load average at end: " + loadAverage());
    return results;
  }

 private:
  bool want(const std::string& name) const { return config_.only.count(name) > 0; }

  static void say(const std::string& line) { std::cerr << "trov-bench: " << line << std::endl; }

  static std::string pacingLine(double rate, const Json& run) {
    std::ostringstream line;
    line << "pacing at " << rate << " MB/s: " << run.value("steadyRate", 0.0) / MB
         << " MB/s steady";
    return line.str();
  }

  Road oneFile(const std::string& name, std::int64_t size, std::uint64_t seed) {
    Road road;
    road.name = name;
    road.label = "1 × " + sizeText(size);
    fs::path folder = data_.path() / name;
    fs::create_directories(folder);
    road.files.push_back(folder / (name + ".bin"));
    say("making " + road.label);
    makeFile(road.files.back(), size, seed);
    road.adds = road.files;
    road.bytes = size;
    warmCache(road.files);
    return road;
  }

  Road manyFiles(const std::string& name, std::int64_t count, std::int64_t size,
                 std::uint64_t seed) {
    Road road;
    road.name = name;
    road.label = std::to_string(count) + " × " + sizeText(size);
    fs::path folder = data_.path() / name / "files";
    say("making " + road.label);
    road.files = makeFiles(folder, count, size, seed);
    road.adds = {folder};
    road.bytes = count * size;
    warmCache(road.files);
    return road;
  }

  // Whole MiB or KiB where the size is one, else MB to two decimals.
  static std::string sizeText(std::int64_t bytes) {
    if (bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / MB);
    return text;
  }

  static Json describe(const Road& road) {
    return {{"label", road.label}, {"files", road.files.size()}, {"bytes", road.bytes}};
  }

  // The best (quickest) of the configured number of runs.
  template <class Run>
  Json best(const std::string& what, Run&& run) {
    Json fastest;
    for (int i = 0; i < config_.repeat; ++i) {
      Json one = timed(what, run);
      if (fastest.is_null() || one.value("seconds", 0.0) < fastest.value("seconds", 0.0))
        fastest = one;
    }
    return fastest;
  }

  Json paths(const std::vector<fs::path>& files) {
    Json list = Json::array();
    for (const auto& f : files) list.push_back(f.string());
    return list;
  }

  Json child(const std::string& kind, const Road& road) {
    ChildRun run = runChild(self_, {{"kind", kind}, {"files", paths(road.files)}}, scratch_.path());
    Json answer = run.answer;
    answer["cpuSeconds"] = run.cpuSeconds;
    return answer;
  }

  Json hashRun(Road& road) {
    Json sha = best("SHA-256 " + road.label, [&] { return child("sha", road); });
    road.hashes = sha.at("sha256");
    sha.erase("sha256");
    return sha;
  }

  // A fresh service for every upload run, so runs never meet each other's
  // files, and the service's own records stay small.
  template <class Body>
  Json withService(std::int64_t chunk, Body&& body) {
    TempFolder folder("trov-bench-service", config_.serviceDir);
    ServiceProcess service(service_, folder.path(), chunk);
    double before = service.cpuSeconds();
    Json answer = body(service, folder.path());
    answer["serviceCpuSeconds"] = service.cpuSeconds() - before;
    service.stop();
    return answer;
  }

  Json plain(const Road& road, int workers, int connectionsPerFile, std::int64_t chunk) {
    return withService(chunk, [&](ServiceProcess& service, const fs::path&) {
      Json files = Json::array();
      for (std::size_t i = 0; i < road.files.size(); ++i)
        files.push_back({{"path", road.files[i].string()},
                         {"trovPath", "Plain/" + road.name + "/" + trovName(road, road.files[i])},
                         {"size", static_cast<std::int64_t>(fs::file_size(road.files[i]))},
                         {"sha256", road.hashes.at(i)}});
      Json request = {{"kind", "plain"},
                      {"baseURL", service.baseURL()},
                      {"token", service.token()},
                      {"workers", workers},
                      {"connectionsPerFile", connectionsPerFile},
                      {"files", files}};
      ChildRun run = runChild(self_, request, scratch_.path(), wrapped(config_.profilePlain));
      Json answer = run.answerWithCost();
      return answer;
    });
  }

  // A file's place under the road's trov folder as the engine names it: a
  // road handed over as a folder keeps the folder's name above its files,
  // so both clients make the service walk paths of the same depth.
  static std::string trovName(const Road& road, const fs::path& file) {
    const bool folder =
        !road.adds.empty() && road.adds.front() != file && file.parent_path() == road.adds.front();
    return folder ? (file.parent_path().filename() / file.filename()).string()
                  : file.filename().string();
  }

  // A profiler's command line with %n replaced by the number of this run.
  std::vector<std::string> wrapped(std::vector<std::string> wrapper) {
    ++childRuns_;
    for (auto& w : wrapper)
      if (auto at = w.find("%n"); at != std::string::npos)
        w.replace(at, 2, std::to_string(childRuns_));
    return wrapper;
  }

  // A pair's ratio as its road's target is put: the engine's time over its
  // floor (the large file: hash + the quicker plain upload; the 1 MiB files:
  // the larger of hash and plain client), and for the small files the
  // engine's files/s over the plain client's.
  static double pairRatio(const std::string& road, const Json&, const Json& pair) {
    auto secs = [&](const char* key) { return pair[key].value("seconds", NAN); };
    if (road == "large")
      return secs("engine") / (secs("sha") + std::min(secs("plain"), secs("plain4")));
    if (pair.contains("sha")) return secs("engine") / std::max(secs("sha"), secs("plain"));
    return secs("plain") / secs("engine");
  }

  // One run with the load average before it, said as it ends.
  template <class Run>
  Json timed(const std::string& what, Run&& run) {
    std::string load = loadAverage();
    Json one = run();
    one["load"] = load;
    std::ostringstream line;
    line << what << ": " << one.value("seconds", 0.0) << " s (load " << load << ")";
    if (one.contains("phaseSeconds")) line << "; phases " << one["phaseSeconds"].dump();
    if (one.contains("calls")) line << "; calls " << one["calls"].dump();
    if (one.contains("marks")) line << "; marks " << one["marks"].dump();
    say(line.str());
    return one;
  }

  // The road's pairs: `pair` fills each with an engine run and the runs of
  // its floor. r["pairs"] keeps them all; r's own runs (engine, plain, sha,
  // plain4) are those of the pair whose ratio is the median, for the tables
  // that show one run.
  template <class Pair>
  void pairRuns(Json& r, const Road& road, Pair&& pair) {
    r["pairs"] = Json::array();
    for (int i = 0; i < config_.pairs; ++i) {
      Json one = Json::object();
      pair(one);
      one["ratio"] = pairRatio(road.name, r, one);
      say(road.label + ": pair " + std::to_string(i + 1) + " ratio " +
          std::to_string(one["ratio"].get<double>()));
      r["pairs"].push_back(std::move(one));
    }
    std::vector<Json> sorted(r["pairs"].begin(), r["pairs"].end());
    std::sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
      return a.value("ratio", 0.0) < b.value("ratio", 0.0);
    });
    const Json& median = sorted[sorted.size() / 2];
    for (const char* key : {"engine", "plain", "sha", "plain4"})
      if (median.contains(key)) r[key] = median[key];
  }

  // The engine as the application runs it but asking the status every
  // 10 ms: shows what the rest of the road costs. Not paired, not judged.
  void diagnosticRun(Json& r, const Road& road, std::int64_t chunk) {
    if (config_.quickPolls)
      r["engineQuickPolls"] = timed("engine, status every 10 ms, " + road.label,
                                    [&] { return engine(road, chunk, 0, 0.01); });
  }

  Json engine(const Road& road, std::int64_t chunk, std::int64_t bytesPerSecond,
              std::optional<double> pollInterval = std::nullopt) {
    if (!pollInterval) pollInterval = config_.pollInterval;
    return withService(chunk, [&](ServiceProcess& service, const fs::path&) {
      // The engine's own files (queue.json, transfer.log) lie where the
      // application's would: on the ordinary file system, not in memory.
      TempFolder state("trov-bench-engine");
      Json request = {{"kind", "engine"},
                      {"baseURL", service.baseURL()},
                      {"token", service.token()},
                      {"paths", paths(road.adds)},
                      {"destination", "Engine/" + road.name},
                      {"stateFolder", state.path().string()},
                      {"bytesPerSecond", bytesPerSecond},
                      {"timeoutSeconds", config_.timeout}};
      if (pollInterval) request["pollInterval"] = *pollInterval;
      ChildRun run = runChild(self_, request, scratch_.path(), wrapped(config_.profileEngine));
      Json answer = run.answerWithCost();
      if (answer.value("verified", 0) != static_cast<std::int64_t>(road.files.size()))
        throw std::runtime_error("the engine landed " +
                                 std::to_string(answer.value("verified", 0)) + " of " +
                                 std::to_string(road.files.size()) + " files of " + road.label);
      return answer;
    });
  }

  Config config_;
  fs::path self_;
  fs::path service_;
  int childRuns_ = 0;
  TempFolder data_{"trov-bench-data"};
  TempFolder scratch_{"trov-bench-scratch"};
};

int childMain(const fs::path& requestFile, const fs::path& answerFile) {
  std::ifstream in(requestFile);
  Json request = Json::parse(in);
  const std::string kind = request.at("kind");
  Json answer;
  if (kind == "read")
    answer = measureRead(request);
  else if (kind == "sha")
    answer = measureSha256(request);
  else if (kind == "plain")
    answer = runPlainClient(request);
  else if (kind == "engine")
    answer = runEngine(request);
  else
    throw std::runtime_error("unknown run " + kind);
  answer["peakRssMiB"] = ownPeakRssMiB();
  std::ofstream out(answerFile);
  out << answer.dump();
  return out ? 0 : 1;
}

}  // namespace
}  // namespace trov::bench

int main(int argc, char** argv) {
  using namespace trov::bench;
  try {
    if (argc == 4 && std::string(argv[1]) == "--child") return childMain(argv[2], argv[3]);
    Config config = configure(argc, argv);
    const char* service = std::getenv("TROV_SERVICE_PROGRAM");
    Bench bench(config, fs::read_symlink("/proc/self/exe"),
                service && *service ? service : TROV_SERVICE_PROGRAM);
    std::string table = renderReport(bench.run());
    std::cout << table;
    if (!config.results.empty()) {
      std::ofstream out(config.results);
      out << table;
      if (!out) throw std::runtime_error("cannot write " + config.results);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "trov-bench: " << e.what() << "\n";
    return 1;
  }
}
