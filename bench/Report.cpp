#include "Report.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

#include "Platform/Json.hpp"
#include "ServiceScaling.hpp"

namespace trov::bench {

namespace {

// A number with about three significant figures, never in exponent form.
std::string num(double v) {
  if (!std::isfinite(v)) return "–";
  double a = std::fabs(v);
  int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string whole(double v) {
  return std::to_string(static_cast<long long>(std::llround(v)));
}

// A whole number from the run, or a dash where the run has none.
std::string count(const Json& run, const char* key) {
  return run.contains(key) ? whole(run.value(key, 0.0)) : "–";
}

double seconds(const Json& run) {
  return run.value("seconds", NAN);
}
double mbPerSecond(const Json& run) {
  return run.value("bytes", 0.0) / MB / seconds(run);
}
double filesPerSecond(const Json& run) {
  return run.value("files", 0.0) / seconds(run);
}
bool has(const Json& j, const char* key) {
  return j.is_object() && j.contains(key);
}

std::string verdict(bool met) {
  return met ? "met" : "**missed**";
}

class Table {
 public:
  explicit Table(std::initializer_list<std::string> head) {
    row(head);
    std::string rule = "|";
    for (std::size_t i = 0; i < head.size(); ++i) rule += i == 0 ? "---|" : "---:|";
    out_ << rule << "\n";
  }
  void row(std::initializer_list<std::string> cells) {
    out_ << "|";
    for (const auto& c : cells) out_ << " " << c << " |";
    out_ << "\n";
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

void limits(std::ostringstream& out, const Json& roads) {
  Table t({"limit", "time s", "MB/s", "files/s", "CPU s"});
  auto line = [&](const std::string& what, const Json& run) {
    t.row({what, num(seconds(run)), num(mbPerSecond(run)),
           has(run, "files") ? num(filesPerSecond(run)) : "", num(run.value("cpuSeconds", NAN))});
  };
  if (has(roads, "large")) {
    const Json& r = roads["large"];
    line("read, cached, 1 MiB blocks (" + r.value("label", "") + ")", r["read"]);
    line("SHA-256, one core (" + r.value("label", "") + ")", r["sha"]);
  }
  for (const char* name : {"many", "small", "few", "lots"})
    if (has(roads, name))
      line("SHA-256, one core (" + roads[name].value("label", "") + ")", roads[name]["sha"]);
  if (has(roads, "large")) {
    line("plain upload, " + roads["large"].value("label", "") + ", one PUT loop",
         roads["large"]["plain"]);
    line("plain upload, " + roads["large"].value("label", "") + ", 4 PUTs at once",
         roads["large"]["plain4"]);
  }
  for (const char* name : {"many", "small", "few", "lots"})
    if (has(roads, name))
      line("plain client, " + roads[name].value("label", "") + ", 4 files at once",
           roads[name]["plain"]);
  out << "## The machine's limits\n\n"
      << "Reads and hashes run over files already in the page cache. The plain client is "
         "libcurl on one kept-alive connection per file in flight: begin, every chunk as one "
         "PUT, finish, then the status asked at once and every 1–16 ms until the service has "
         "checked the file.\n\n"
      << t.text() << "\n";
}

void engine(std::ostringstream& out, const Json& roads) {
  Table t({"road", "time s", "MB/s", "files/s", "floor", "floor s", "ratio", "target", ""});
  // One road's rows: the engine as the application runs it, then (when it
  // was run) the same engine asking the status every 10 ms. `floor` gives
  // the floor's name, its seconds and the ratio of one engine run.
  auto road = [&](const char* name, const std::string& target, auto&& floor, auto&& met) {
    if (!has(roads, name)) return;
    const Json& r = roads[name];
    for (const char* key : {"engine", "engineQuickPolls"}) {
      if (!has(r, key)) continue;
      const Json& e = r[key];
      auto [what, floorSeconds, ratio] = floor(r, e);
      bool diagnostic = std::string(key) != "engine";
      t.row({diagnostic ? "… status polls every 10 ms (diagnostic)" : r.value("label", ""),
             num(seconds(e)), num(mbPerSecond(e)), num(filesPerSecond(e)), what, num(floorSeconds),
             num(ratio), diagnostic ? "" : target, diagnostic ? "" : verdict(met(ratio))});
    }
  };
  road(
      "large", "≤ 1.10",
      [](const Json& r, const Json& e) {
        double floor = seconds(r["sha"]) + std::min(seconds(r["plain"]), seconds(r["plain4"]));
        return std::tuple{std::string("hash + best plain upload"), floor, seconds(e) / floor};
      },
      [](double ratio) { return ratio <= 1.10; });
  road(
      "many", "≤ 1.25",
      [](const Json& r, const Json& e) {
        double floor = std::max(seconds(r["sha"]), seconds(r["plain"]));
        return std::tuple{std::string("larger of hash, plain"), floor, seconds(e) / floor};
      },
      [](double ratio) { return ratio <= 1.25; });
  road(
      "small", "≥ 0.90",
      [](const Json& r, const Json& e) {
        return std::tuple{"plain client's files/s: " + num(filesPerSecond(r["plain"])),
                          seconds(r["plain"]), filesPerSecond(e) / filesPerSecond(r["plain"])};
      },
      [](double ratio) { return ratio >= 0.90; });
  out << "## The engine, from add to the last \"Landed and checked\"\n\n"
      << "Ratio: the engine's time over the floor (for the small files, the engine's files/s "
         "over the plain client's). The engine asks for a file's status at once after the "
         "finish, then every second; the diagnostic rows ask every 10 ms instead, to show what "
         "the rest of the road costs.\n\n"
      << t.text() << "\n";
}

void pacing(std::ostringstream& out, const Json& runs) {
  Table t({"limit MB/s", "sent", "chunk", "steady MB/s", "ratio", "target", "",
           "first to last byte MB/s"});
  for (const auto& p : runs) {
    const Json& e = p["engine"];
    double limit = p.value("limit", 0.0);
    double steady = e.value("steadyRate", NAN);
    double whole = e.value("chunkBytes", 0.0) / e.value("chunkWindowSeconds", NAN);
    double ratio = steady / limit;
    t.row({num(limit / MB), num(p.value("bytes", 0.0) / MB) + " MB",
           num(p.value("chunk", 0.0) / 1024) + " KiB", num(steady / MB), num(ratio), "within 5%",
           verdict(std::fabs(ratio - 1) <= 0.05), num(whole / MB)});
  }
  out << "## Pacing, four chunk slots\n\n"
      << "Steady: the slope of the bytes handed to the connections against time over the "
         "middle 80% of the sending (the bucket lets the first quarter second go at once, by "
         "design). First to last byte: all chunk bytes over the time from the first chunk's "
         "start to the last chunk's end.\n\n"
      << t.text() << "\n";
}

void cost(std::ostringstream& out, const Json& roads) {
  Table t({"run", "peak RSS MiB", "CPU s", "CPU s per GiB", "context switches", "threads at most",
           "service CPU s"});
  auto line = [&](const std::string& what, const Json& run) {
    if (!run.is_object()) return;
    double gib = run.value("bytes", 0.0) / GiB;
    t.row({what, num(run.value("peakRssMiB", NAN)), num(run.value("cpuSeconds", NAN)),
           num(run.value("cpuSeconds", NAN) / gib), count(run, "contextSwitches"),
           count(run, "peakThreads"), num(run.value("serviceCpuSeconds", NAN))});
  };
  for (const char* name : {"mid", "large", "many", "small", "few", "lots"})
    if (has(roads, name)) line("engine, " + roads[name].value("label", ""), roads[name]["engine"]);
  for (const char* name : {"large", "many", "small", "few", "lots"})
    if (has(roads, name)) line("plain, " + roads[name].value("label", ""), roads[name]["plain"]);
  out << "## Cost\n\n"
      << "Peak RSS (the client's own since it started: the benchmark's list of paths and hashes "
         "is not counted), CPU time, context switches and the most threads seen (read every "
         "10 ms) of the client's process (the engine's CPU includes hashing; the plain client is "
         "handed the hashes, and its request holds every file's path and hash). The service runs "
         "as a process of its own.\n\n"
      << t.text() << "\n";
  std::ostringstream targets;
  if (has(roads, "large") && has(roads, "mid") && has(roads["large"], "engine")) {
    double growth = roads["large"]["engine"].value("peakRssMiB", NAN) -
                    roads["mid"]["engine"].value("peakRssMiB", NAN);
    targets << "- Memory against file size: " << roads["large"].value("label", "") << " costs "
            << num(growth) << " MiB more than " << roads["mid"].value("label", "")
            << " (target: at most 5 MiB more): " << verdict(growth <= 5) << "\n";
  }
  if (has(roads, "small") && has(roads["small"], "engine")) {
    double peak = roads["small"]["engine"].value("peakRssMiB", NAN);
    targets << "- Memory with " << roads["small"].value("label", "") << " queued: " << num(peak)
            << " MiB (target: under 100 MiB): " << verdict(peak < 100) << "\n";
  }
  if (!targets.str().empty()) out << targets.str() << "\n";
}

// Whether the cost per file grows with the number of files: files per second
// and CPU seconds per file of the larger number against the smaller, and the
// engine's memory with the larger number queued.
void scale(std::ostringstream& out, const Json& roads) {
  if (!has(roads, "few") || !has(roads, "lots")) return;
  const Json& few = roads["few"];
  const Json& lots = roads["lots"];
  Table t({"client", few.value("label", "") + " files/s", lots.value("label", "") + " files/s",
           "ratio", "target", "", "CPU s per file, few", "CPU s per file, lots", "ratio", "target",
           ""});
  auto cpuPerFile = [](const Json& run) {
    return run.value("cpuSeconds", NAN) / run.value("files", NAN);
  };
  for (const char* client : {"engine", "plain"}) {
    if (!has(few, client) || !has(lots, client)) continue;
    const Json& a = few[client];
    const Json& b = lots[client];
    const double speed = filesPerSecond(b) / filesPerSecond(a);
    const double cpu = cpuPerFile(b) / cpuPerFile(a);
    const bool engine = std::string(client) == "engine";
    t.row({client, num(filesPerSecond(a)), num(filesPerSecond(b)), num(speed), "≥ 0.80",
           verdict(speed >= 0.8), num(cpuPerFile(a) * 1000) + " ms",
           num(cpuPerFile(b) * 1000) + " ms", num(cpu), engine ? "≤ 1.20" : "",
           engine ? verdict(cpu <= 1.2) : ""});
  }
  out << "## Cost grows with the work\n\n"
      << "The same small files, few and many, each through a fresh service. The plain client "
         "is handed the hashes; the engine's CPU includes hashing, and its peak memory holds "
         "the whole queue.\n\n"
      << t.text() << "\n";
  if (has(lots, "engine")) {
    const double peak = lots["engine"].value("peakRssMiB", NAN);
    out << "- Memory with " << lots.value("label", "") << " queued: " << num(peak)
        << " MiB (target: under 150 MiB): " << verdict(peak < 150) << "\n\n";
  }
}

void calls(std::ostringstream& out, const Json& roads) {
  Table t({"road", "begins", "chunks", "chunk s", "finishes", "status requests", "status s",
           "check wait s (plain)"});
  bool any = false;
  for (const char* name : {"large", "many", "small", "few", "lots"}) {
    if (!has(roads, name) || !has(roads[name], "engine")) continue;
    const Json& c = roads[name]["engine"]["calls"];
    auto count = [&](const char* k) { return whole(c[k].value("count", 0.0)); };
    auto secs = [&](const char* k) { return num(c[k].value("seconds", 0.0)); };
    const Json& plain = roads[name]["plain"];
    t.row({roads[name].value("label", ""), count("begin"), count("putChunk"), secs("putChunk"),
           count("finish"),
           count("status") + " (plain: " + num(plain.value("statusRequests", 0.0)) + ")",
           secs("status"), num(plain["phaseSeconds"].value("check", NAN))});
    any = true;
  }
  if (!any) return;
  out << "## Where the engine's time went\n\n"
      << "Service calls of the engine runs, seconds summed over threads.\n\n"
      << t.text() << "\n";
}

}  // namespace

std::string renderReport(const Json& results) {
  std::ostringstream out;
  const Json& run = results["run"];
  const Json roads = results.value("roads", Json::object());
  out << "# Upload road benchmark\n\n"
      << "Run " << run.value("date", "") << " on " << run.value("cores", 0) << " cores ("
      << run.value("cpu", "") << "); load average (1, 5, 15 min) " << run.value("loadStart", "")
      << " at the start, " << run.value("loadEnd", "")
      << " at the end. The service keeps its files in " << run.value("serviceDir", "")
      << ", chunk size " << run.value("chunkMiB", 0) << " MiB. Best of " << run.value("repeat", 1)
      << " run(s) each; MB = 10^6 bytes. Made by `make bench`.\n\n";
  if (run.contains("pollInterval") && !run["pollInterval"].is_null())
    out << "**Not the engine as the application runs it:** its status poll interval was set to "
        << num(run["pollInterval"].get<double>()) << " s (TROV_BENCH_POLL_INTERVAL).\n\n";
  limits(out, roads);
  out << renderServiceScaling(results);
  if (!run.value("engineBuilt", false)) {
    out << "The transfer engine is not in this build yet: only the limits were measured.\n";
    return out.str();
  }
  engine(out, roads);
  if (results.contains("pacing")) pacing(out, results["pacing"]);
  cost(out, roads);
  scale(out, roads);
  calls(out, roads);
  return out.str();
}

}  // namespace trov::bench
