/*
 * Turns the JSON results of a benchmark run into one Markdown report. renderReport writes the
 * opening paragraph and calls the section functions in reading order; each fills a Table and
 * appends its text to the shared stream. Figures are mostly read with NaN as the fallback, which
 * passes through the arithmetic and is printed as a dash, so a missing figure does not stop the
 * report. Sections test for a road or run before indexing it, since the const operator[] of the
 * JSON library needs the key to exist.
 */
#include "Report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <tuple>
#include <vector>

#include "Platform/Json.hpp"
#include "ServiceScaling.hpp"

namespace trov::bench {

namespace {

// A number with about three significant figures, never in exponent form.
std::string num(double v) {
  // A missing figure arrives here as NaN and a division by zero as infinity; both are shown as a
  // dash.
  if (!std::isfinite(v)) return "–";
  double a = std::fabs(v);
  // Larger numbers get fewer decimals: 123.4 gives "123", 12.34 gives "12.3", 1.234 gives "1.23"
  // and 0.1234 gives "0.123". The choice is made before rounding, so 9.999 becomes "10.00".
  int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string whole(double v) {
  // Halves round away from zero, so 2.5 gives "3". Unlike num there is no dash for NaN, so callers
  // pass 0 as the fallback for a missing value.
  return std::to_string(static_cast<long long>(std::llround(v)));
}

// A whole number from the run, or a dash where the run has none.
std::string count(const Json& run, const char* key) {
  return run.contains(key) ? whole(run.value(key, 0.0)) : "–";
}

double seconds(const Json& run) {
  // NaN rather than 0 for a missing time, so that rates and ratios built on it also end as a dash.
  return run.value("seconds", NAN);
}
double mbPerSecond(const Json& run) {
  // Bytes to decimal megabytes, then over the time: 500,000,000 bytes in 2 s give 250.
  return run.value("bytes", 0.0) / MB / seconds(run);
}
double filesPerSecond(const Json& run) {
  return run.value("files", 0.0) / seconds(run);
}
bool has(const Json& j, const char* key) {
  return j.is_object() && j.contains(key);
}

std::string verdict(bool met) {
  // Comparisons with NaN are false, so a target whose figure is missing reads as missed.
  return met ? "met" : "**missed**";
}

// A Markdown table built up as text. Rows are not checked against the head, so each caller must
// pass as many cells as the head has, with empty strings for blanks.
class Table {
 public:
  explicit Table(std::initializer_list<std::string> head) {
    row(head);
    std::string rule = "|";
    // The first column keeps the default alignment for its labels; the number columns after it are
    // aligned right.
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
  // A run without a "files" count leaves that cell blank, while a missing time or CPU figure shows
  // a dash.
  auto line = [&](const std::string& what, const Json& run) {
    t.row({what, num(seconds(run)), num(mbPerSecond(run)),
           has(run, "files") ? num(filesPerSecond(run)) : "", num(run.value("cpuSeconds", NAN))});
  };
  if (has(roads, "large")) {
    const Json& r = roads["large"];
    line("read, cached, 1 MiB blocks (" + r.value("label", "") + ")", r["read"]);
    line("SHA-256, one core (" + r.value("label", "") + ")", r["sha"]);
  }
  // The list fixes the order of the rows. A road that is present must carry "sha" here and "plain"
  // in the loop further down, as both are indexed without a test.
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

// The first of the three load averages, "11.37" of "11.37 13.40 14.99".
std::string load1(const Json& run) {
  const std::string all = run.value("load", std::string());
  // Without a space, find returns npos and the whole text is kept; a run with no load gives an
  // empty string.
  return all.substr(0, all.find(' '));
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(std::vector<double> values) {
  if (values.empty()) return "–";
  // A single value is both lowest and highest, so one pair with 1.05 prints "1.05–1.05".
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return num(*low) + "–" + num(*high);
}

// What each road is held to, judged on the median of its pairs.
struct Road {
  // Key of the road in the results, which floorSeconds also compares to choose its rule.
  const char* name;
  const char* floor;  // what the ratio compares the engine with
  // Only printed. The test is in `met`, so a changed target has to be changed in both places.
  const char* target;
  // Null for a road that is shown without being judged; its verdict cell then stays empty.
  bool (*met)(double);
};

// The order here is the order of the rows and pair tables. The first two roads compare times, so
// lower is better; the others compare files per second, so higher is better.
const Road kRoads[] = {
    {"large", "hash + the quicker plain upload", "≤ 1.10", [](double r) { return r <= 1.10; }},
    {"many", "the larger of hash and plain client", "≤ 1.10", [](double r) { return r <= 1.10; }},
    {"small", "files/s of the plain client", "≥ 0.95", [](double r) { return r >= 0.95; }},
    {"few", "files/s of the plain client", "", nullptr},
    {"lots", "files/s of the plain client", "", nullptr},
};

double floorSeconds(const char* road, const Json& pair) {
  auto secs = [&](const char* key) { return pair[key].value("seconds", NAN); };
  if (std::string(road) == "large") return secs("sha") + std::min(secs("plain"), secs("plain4"));
  if (pair.contains("sha")) return std::max(secs("sha"), secs("plain"));
  return secs("plain");
}

// Applies `of` to each pair in the order of the run. A road without pairs gives an empty list,
// which median and spread turn into a dash.
std::vector<double> pairValues(const Json& r, const std::function<double(const Json&)>& of) {
  std::vector<double> values;
  for (const auto& pair : r.value("pairs", Json::array())) values.push_back(of(pair));
  return values;
}

void engine(std::ostringstream& out, const Json& roads) {
  Table summary({"road", "pairs", "ratio, median", "spread", "floor", "target", "",
                 "load (1 min) at the pairs"});
  // The summary table comes first in the report but is filled in the same loop as the pair tables,
  // so those wait in a stream of their own.
  std::ostringstream pairs;
  for (const Road& road : kRoads) {
    if (!has(roads, road.name) || !has(roads[road.name], "pairs")) continue;
    const Json& r = roads[road.name];
    // The ratio is taken as stored with the pair and not worked out again from the times shown
    // beside it.
    const auto ratios = pairValues(r, [](const Json& p) { return p.value("ratio", NAN); });
    std::string loads;
    // One entry for each pair, in run order, such as "11.37, 12.02", so a reader can set an odd
    // ratio against the load at that moment.
    for (const auto& pair : r["pairs"])
      loads += (loads.empty() ? "" : ", ") + load1(pair["engine"]);
    const double m = median(ratios);
    summary.row({r.value("label", ""), std::to_string(ratios.size()), num(m), spread(ratios),
                 road.floor, road.target, road.met ? verdict(road.met(m)) : "", loads});

    Table t({"pair", "engine s", "floor s", "ratio", "engine CPU s", "floor CPU s",
             "load before the engine run"});
    int i = 0;
    for (const auto& pair : r["pairs"]) {
      double floorCpu = 0;
      // Adds the CPU time of whichever floor runs the pair holds. On the large road that includes
      // both plain uploads, while the floor's time counts only the quicker one.
      for (const char* key : {"plain", "plain4", "sha"})
        if (pair.contains(key)) floorCpu += pair[key].value("cpuSeconds", 0.0);
      t.row({std::to_string(++i), num(seconds(pair["engine"])), num(floorSeconds(road.name, pair)),
             num(pair.value("ratio", NAN)), num(pair["engine"].value("cpuSeconds", NAN)),
             num(floorCpu), pair["engine"].value("load", std::string())});
    }
    pairs << "**" << r.value("label", "") << "**\n\n" << t.text() << "\n";
  }
  // The diagnostic runs: one each, not paired.
  Table quick({"road", "time s", "ratio to the median pair's floor", "load"});
  // A Table has its head from the start, so its text is never empty; this flag tells whether a row
  // was added.
  bool anyQuick = false;
  for (const Road& road : kRoads) {
    if (!has(roads, road.name) || !has(roads[road.name], "engineQuickPolls")) continue;
    const Json& r = roads[road.name];
    const Json& e = r["engineQuickPolls"];
    // The road itself is passed in place of a pair, so it must carry the same run keys that a pair
    // does.
    const double floor = floorSeconds(road.name, r);
    // For the roads judged by files per second the fraction is turned over, since the same files
    // in less time mean a higher rate. With a floor of 8 s and an engine time of 10 s, a small
    // road shows 0.80 and the large road 1.25.
    const bool speed = std::string(road.name) != "large" && std::string(road.name) != "many";
    quick.row({r.value("label", ""), num(seconds(e)),
               num(speed ? floor / seconds(e) : seconds(e) / floor),
               e.value("load", std::string())});
    anyQuick = true;
  }
  out << "## The engine, from add to the last \"Landed and checked\"\n\n"
      << "Each road runs as pairs: the engine, then at once the runs its floor is made of (the "
         "hash and the plain client), so that whatever load the shared machine is under falls "
         "alike on both. Ratio: the engine's time over the floor's (for the small files, the "
         "engine's files/s over the plain client's). The target is judged on the median ratio; "
         "the spread is the lowest and highest of the pairs. The engine asks for a file's "
         "status at once after the finish, then every second.\n\n"
      << summary.text() << "\n"
      << pairs.str();
  if (anyQuick)
    out << "Diagnostic, not judged: the same engine asking the status every 10 ms, one run, "
           "against the median pair's floor, to show what the one-second poll costs.\n\n"
        << quick.text() << "\n";
}

// CPU and context switches per file of the small files, engine over plain,
// pair by pair.
void smallCost(std::ostringstream& out, const Json& roads) {
  if (!has(roads, "small") || !has(roads["small"], "pairs")) return;
  const Json& r = roads["small"];
  // If the figure or the file count is missing, the result is NaN and the cell becomes a dash.
  auto per = [](const Json& run, const char* key) {
    return run.value(key, NAN) / run.value("files", NAN);
  };
  // Divides within each pair first, so both sides of a ratio ran close together under similar
  // load. The median is taken afterwards.
  auto ratio = [&](const char* key) {
    return pairValues(r,
                      [&](const Json& p) { return per(p["engine"], key) / per(p["plain"], key); });
  };
  // These medians are taken for each client separately, so the engine cell divided by the plain
  // cell need not equal the ratio column, which is the median of the pairs' own ratios.
  auto medianOf = [&](const char* client, const char* key) {
    return median(pairValues(r, [&](const Json& p) { return per(p[client], key); }));
  };
  Table t({"per file, " + r.value("label", ""), "engine", "plain", "engine / plain, median",
           "spread", "target", ""});
  const auto cpu = ratio("cpuSeconds");
  const auto all = ratio("contextSwitches");
  const auto voluntary = ratio("voluntarySwitches");
  // Seconds per file become milliseconds: 1.5 s over 1000 files gives 1.50 ms.
  t.row({"CPU ms", num(medianOf("engine", "cpuSeconds") * 1000),
         num(medianOf("plain", "cpuSeconds") * 1000), num(median(cpu)), spread(cpu), "≤ 1.30",
         verdict(median(cpu) <= 1.3)});
  t.row({"context switches", num(medianOf("engine", "contextSwitches")),
         num(medianOf("plain", "contextSwitches")), num(median(all)), spread(all), "≤ 2.00",
         verdict(median(all) <= 2.0)});
  // Shown without a target; only the total of context switches is judged.
  t.row({"… of them voluntary", num(medianOf("engine", "voluntarySwitches")),
         num(medianOf("plain", "voluntarySwitches")), num(median(voluntary)), spread(voluntary), "",
         ""});
  out << "## The small files' cost per file\n\n"
      << "The client process's CPU time (user + system; the engine's includes hashing, the "
         "plain client is handed the hashes) and context switches over the files it sent, as "
         "medians of the pairs. Voluntary switches are waits of the process's own and do not "
         "grow with the machine's load; involuntary ones do.\n\n"
      << t.text() << "\n";
}

void pacing(std::ostringstream& out, const Json& runs) {
  Table t({"limit MB/s", "sent", "chunk", "steady MB/s", "ratio", "target", "",
           "first to last byte MB/s"});
  for (const auto& p : runs) {
    const Json& e = p["engine"];
    double limit = p.value("limit", 0.0);
    double steady = e.value("steadyRate", NAN);
    // This local hides the function of the same name inside the loop.
    double whole = e.value("chunkBytes", 0.0) / e.value("chunkWindowSeconds", NAN);
    // Limit and steady rate are both in bytes per second. A missing limit counts as 0, which
    // leaves no finite ratio: the cell shows a dash and the verdict is missed.
    double ratio = steady / limit;
    // Off by more than 5% in either direction is a miss, so 0.94 and 1.06 both fail while 1.04
    // passes.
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
    // A run stored as null gets no row.
    if (!run.is_object()) return;
    // Binary gigabytes here, unlike the decimal MB of the rates. A run without bytes makes the CPU
    // per GiB non-finite, so it prints as a dash.
    double gib = run.value("bytes", 0.0) / GiB;
    t.row({what, num(run.value("peakRssMiB", NAN)), num(run.value("cpuSeconds", NAN)),
           num(run.value("cpuSeconds", NAN) / gib), count(run, "contextSwitches"),
           count(run, "peakThreads"), num(run.value("serviceCpuSeconds", NAN))});
  };
  // "mid" appears only on the engine's side: it is the smaller file that the memory target below
  // compares the large one with.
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
  // Gathered apart so that the closing blank line is written only if at least one target applied.
  std::ostringstream targets;
  if (has(roads, "large") && has(roads, "mid") && has(roads["large"], "engine")) {
    // Peak memory of the large file less that of the middle one: 40 MiB against 38 gives 2 and is
    // met. A negative difference is met as well.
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
  // The section is a comparison, so it is left out unless both sizes were run.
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
    // Rate with many files over rate with few; 1 means the cost per file did not grow. 950 files/s
    // against 1000 gives 0.95 and meets the target.
    const double speed = filesPerSecond(b) / filesPerSecond(a);
    // The fraction runs the other way round from speed: above 1 means that each file costs more
    // CPU time in the larger run. Only the engine is judged on it.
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
  // Tested again because the loop above merely skips a client that is missing from either road.
  if (has(lots, "engine")) {
    const double peak = lots["engine"].value("peakRssMiB", NAN);
    out << "- Memory with " << lots.value("label", "") << " queued: " << num(peak)
        << " MiB (target: under 150 MiB): " << verdict(peak < 150) << "\n\n";
  }
}

// Where one file's time goes on the large road: the phases of the median
// pair's engine run from its call marks, beside the plain client's.
void largePhases(std::ostringstream& out, const Json& r) {
  const Json& e = r["engine"];
  // The phases are worked out from the engine's call marks, so without them the table is left out.
  if (!has(e, "marks")) return;
  const Json& m = e["marks"];
  // A mark that is null becomes NaN, and the rows that use it show a dash. The key itself has to
  // be there.
  auto at = [&](const char* key) { return m[key].is_number() ? m[key].get<double>() : NAN; };
  const Json& plain = r["plain4"];
  auto phase = [&](const char* key) { return plain["phaseSeconds"].value(key, NAN); };
  const Json& c = e["calls"];
  Table t({"phase", "engine s", "plain s (4 PUTs at once)"});
  // Marks count from the same zero as the run's time. The engine rows, apart from the "… of it"
  // one, each start where the one before ended, so together they add up to the whole road.
  t.row({"add → begin: walk and hash", num(at("firstBegin")),
         num(r["sha"].value("seconds", NAN)) + " (hash alone)"});
  t.row({"begin", num(at("lastBeginEnd") - at("firstBegin")), num(phase("begin"))});
  t.row({"begin → first chunk", num(at("firstChunk") - at("lastBeginEnd")), ""});
  t.row({"chunks, first start to last end", num(at("lastChunkEnd") - at("firstChunk")),
         num(phase("chunks"))});
  t.row({"last chunk → finish", num(at("firstFinish") - at("lastChunkEnd")), ""});
  t.row({"finish", num(at("lastFinishEnd") - at("firstFinish")), num(phase("finish"))});
  t.row({"finish → checked: " + whole(c["status"].value("count", 0.0)) +
             " status requests (plain: " + whole(plain.value("statusRequests", 0.0)) + ")",
         num(at("lastStatusEnd") - at("lastFinishEnd")), num(phase("check"))});
  // A part of the row above and not a further phase, so it must not be added when summing the
  // column.
  t.row({"… of it in status requests (the service holds one up to 0.5 s while it checks)",
         num(c["status"].value("seconds", NAN)), ""});
  t.row({"checked → the job's end", num(seconds(e) - at("lastStatusEnd")), ""});
  // The plain client is handed its hash, so the hash time is named next to its own time to make
  // the two sides comparable.
  t.row({"whole road", num(seconds(e)),
         num(seconds(plain)) + " + hash " + num(r["sha"].value("seconds", NAN))});
  out << "**" << r.value("label", "") << "** (the median pair)\n\n" << t.text() << "\n";
}

// Where the time of many files goes: per file, the service calls of the
// engine's runs against the plain client's, and the file workers' time
// outside any call (four workers over the whole run, less the calls).
void manyPhases(std::ostringstream& out, const Json& r) {
  const Json& e = r["engine"];
  const Json& p = r["plain"];
  if (!has(e, "calls") || !has(p, "phaseSeconds")) return;
  // The engine's file count divides both columns, so the two runs must have sent the same number
  // of files.
  const double files = e.value("files", NAN);
  const Json& c = e["calls"];
  // Total seconds to milliseconds per file: 12 s over 2000 files gives 6.00.
  auto ms = [&](double s) { return num(s / files * 1000); };
  // Missing seconds count as 0 here rather than NaN, so one absent figure does not blank the
  // worker row below.
  double engineCalls = 0;
  for (const char* k : {"begin", "putChunk", "finish", "status"})
    engineCalls += c[k].value("seconds", 0.0);
  double plainCalls = 0;
  for (const char* k : {"begin", "chunks", "finish", "check"})
    plainCalls += p["phaseSeconds"].value(k, 0.0);
  Table t({"per file", "engine ms", "plain ms"});
  t.row({"begin", ms(c["begin"].value("seconds", NAN)), ms(p["phaseSeconds"].value("begin", NAN))});
  t.row({"chunk PUT", ms(c["putChunk"].value("seconds", NAN)),
         ms(p["phaseSeconds"].value("chunks", NAN))});
  t.row({"finish", ms(c["finish"].value("seconds", NAN)),
         ms(p["phaseSeconds"].value("finish", NAN))});
  // The plain client's "check" also covers its pauses between requests, so they belong to this row
  // and not to the time outside the calls.
  t.row({"status until checked (engine: " + num(c["status"].value("count", 0.0) / files) +
             " requests a file, plain: " + num(p.value("statusRequests", 0.0) / files) + ")",
         ms(c["status"].value("seconds", NAN)), ms(p["phaseSeconds"].value("check", NAN))});
  // Four workers over the run's time, less the time in calls: a 10 s run with 30 s of calls over
  // 1000 files leaves 10 s, or 10.0 ms a file. The 4 must match the number of file workers on both
  // sides.
  t.row({"a file worker's time outside the calls", ms(4 * seconds(e) - engineCalls),
         ms(4 * seconds(p) - plainCalls)});
  t.row({"CPU of the client process", ms(e.value("cpuSeconds", NAN)),
         ms(p.value("cpuSeconds", NAN))});
  t.row({"context switches (voluntary)",
         num(e.value("contextSwitches", NAN) / files) + " (" +
             num(e.value("voluntarySwitches", NAN) / files) + ")",
         num(p.value("contextSwitches", NAN) / files) + " (" +
             num(p.value("voluntarySwitches", NAN) / files) + ")"});
  out << "**" << r.value("label", "")
      << "** (the median pair; four files at once on both sides)\n\n"
      << t.text() << "\n";
}

void calls(std::ostringstream& out, const Json& roads) {
  // Collected first, because either helper may write nothing; the heading then goes too.
  std::ostringstream sections;
  if (has(roads, "large") && has(roads["large"], "engine")) largePhases(sections, roads["large"]);
  // Only these two roads are broken down; "few" and "lots" are left to the scale section.
  for (const char* name : {"many", "small"})
    if (has(roads, name) && has(roads[name], "engine")) manyPhases(sections, roads[name]);
  if (sections.str().empty()) return;
  out << "## Where the time went, this run\n\n"
      << "Measured by this run: the engine's service calls (seconds summed over threads) and "
         "the plain client's phases. The profile behind them, before and after this round's "
         "changes, follows in the next section.\n\n"
      << sections.str();
}

}  // namespace

std::string renderReport(const Json& results) {
  std::ostringstream out;
  const Json& run = results["run"];
  // Without "roads" this is an empty object, so each test for a road fails and the sections are
  // left with empty tables or nothing.
  const Json roads = results.value("roads", Json::object());
  out << "# Upload road benchmark\n\n"
      << "Run " << run.value("date", "") << " on " << run.value("cores", 0) << " cores ("
      << run.value("cpu", "") << "); load average (1, 5, 15 min) " << run.value("loadStart", "")
      << " at the start, " << run.value("loadEnd", "")
      << " at the end. The service keeps its files in " << run.value("serviceDir", "")
      << ", chunk size " << run.value("chunkMiB", 0) << " MiB. The engine's roads as "
      << run.value("pairs", 1) << " pairs each (below); the other limits best of "
      << run.value("repeat", 1) << " run(s). MB = 10^6 bytes. Made by `make bench`.\n\n";
  // The key may be present but null, which means the interval was not changed; reading null as a
  // number would throw.
  if (run.contains("pollInterval") && !run["pollInterval"].is_null())
    out << "**Not the engine as the application runs it:** its status poll interval was set to "
        << num(run["pollInterval"].get<double>()) << " s (TROV_BENCH_POLL_INTERVAL).\n\n";
  limits(out, roads);
  out << renderServiceScaling(results);
  // The limits and the service scaling do not need the engine, so they are already written. What
  // follows reads engine runs, so a build without it ends here with a note.
  if (!run.value("engineBuilt", false)) {
    out << "The transfer engine is not in this build yet: only the limits were measured.\n";
    return out.str();
  }
  engine(out, roads);
  smallCost(out, roads);
  // Needs its own test because, unlike the other sections, pacing gets its part of the results
  // directly and does not look for it itself.
  if (results.contains("pacing")) pacing(out, results["pacing"]);
  cost(out, roads);
  scale(out, roads);
  calls(out, roads);
  return out.str();
}

}  // namespace trov::bench
