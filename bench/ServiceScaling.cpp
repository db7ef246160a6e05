/*
 * Times the same upload client at two file counts and turns the two timings into a Markdown
 * section with a pass mark. measureServiceScaling() makes and hashes one set of files, then has
 * plainRun() send a prefix of it to a newly started service in a child process, three times for
 * the small count and once for the large. The resulting JSON is what renderServiceScaling()
 * expects under "serviceScaling", so its keys must stay in step between the two.
 */
#include "ServiceScaling.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "Limits.hpp"

namespace fs = std::filesystem;

namespace trov::bench {

namespace {

// An empty variable counts as unset; text that does not start with a number makes std::stoll
// throw.
std::int64_t envCount(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoll(v) : fallback;
}

// Fewer decimals as the value grows: 250.4 gives "250", 12.34 gives "12.3", 0.5 gives "0.500". NaN
// and infinity become a dash.
std::string num(double v) {
  if (!std::isfinite(v)) return "–";
  double a = std::fabs(v);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3, v);
  return text;
}

// The plain client (four files at once) sending the first `count` files to
// a fresh service.
Json plainRun(const ScalingSetup& setup, const std::vector<fs::path>& files, const Json& hashes,
              std::int64_t count) {
  // Declared before the service, so it is destroyed after it, even when a run throws.
  TempFolder folder("trov-bench-scaling", setup.serviceDir);
  ServiceProcess service(setup.service, folder.path(), setup.chunk);
  Json list = Json::array();
  for (std::int64_t i = 0; i < count; ++i)
    list.push_back({{"path", files[i].string()},
                    {"trovPath", "Scaling/" + files[i].filename().string()},
                    {"size", static_cast<std::int64_t>(fs::file_size(files[i]))},
                    {"sha256", hashes.at(i)}});
  Json request = {{"kind", "plain"}, {"baseURL", service.baseURL()}, {"token", service.token()},
                  {"workers", 4},    {"connectionsPerFile", 1},      {"files", list}};
  // Taken once the service is up, so the difference below leaves out its start-up cost.
  double cpuBefore = service.cpuSeconds();
  ChildRun run = runChild(setup.self, request, setup.scratch);
  Json answer = run.answer;
  answer["serviceCpuSeconds"] = service.cpuSeconds() - cpuBefore;
  service.stop();
  std::cerr << "trov-bench: plain client, " << count << " files: " << answer.value("seconds", 0.0)
            << " s" << std::endl;
  return answer;
}

}  // namespace

Json measureServiceScaling(const ScalingSetup& setup) {
  const std::int64_t few = envCount("TROV_BENCH_SCALING_FEW", 1000);
  // The short run sends the first files of the same set, so the set may not be smaller: few 2000
  // with many 500 makes 2000 files.
  const std::int64_t many = std::max(few, envCount("TROV_BENCH_SCALING_MANY", 100000));
  const std::int64_t size = envCount("TROV_BENCH_SCALING_KIB", 4) * 1024;
  std::cerr << "trov-bench: making " << many << " files of " << size << " bytes" << std::endl;
  fs::path folder = setup.dataDir / "scaling";
  auto files = makeFiles(folder, many, size, 7'000'000);
  Json paths = Json::array();
  for (const auto& f : files) paths.push_back(f.string());
  Json hashes = measureSha256({{"files", paths}}).at("sha256");
  // The short run is the noisier one: its best of three, so the ratio is
  // not flattered by one slow start.
  Json fastest;
  for (int i = 0; i < 3; ++i) {
    Json run = plainRun(setup, files, hashes, few);
    if (fastest.is_null() || run.value("seconds", 0.0) < fastest.value("seconds", 0.0))
      fastest = run;
  }
  // The long run happens inside this initializer, so the files may only be removed after it.
  Json result = {
      {"kib", size / 1024}, {"few", fastest}, {"many", plainRun(setup, files, hashes, many)}};
  fs::remove_all(folder);
  return result;
}

std::string renderServiceScaling(const Json& results) {
  if (!results.contains("serviceScaling")) return {};
  const Json& s = results["serviceScaling"];
  // A run without "seconds" gives NaN, which prints as a dash and fails the target comparison.
  auto rate = [](const Json& run) { return run.value("files", 0.0) / run.value("seconds", NAN); };
  std::ostringstream out;
  out << "## The local trov service as it fills\n\n"
      << "The plain client (four files at once) against a fresh service, sending " << s["kib"]
      << " KiB files; the service's rate should hold as the files it keeps grow in number.\n\n"
      << "| files | time s | files/s | service CPU s |\n|---|---:|---:|---:|\n";
  for (const char* key : {"few", "many"}) {
    const Json& run = s[key];
    out << "| " << run.value("files", 0) << " × " << s["kib"] << " KiB | "
        << num(run.value("seconds", NAN)) << " | " << num(rate(run)) << " | "
        << num(run.value("serviceCpuSeconds", NAN)) << " |\n";
  }
  // For example, 1000 files in 2 s is 500 files/s and 100000 in 250 s is 400, a ratio of 0.800,
  // which just meets the target.
  double ratio = rate(s["many"]) / rate(s["few"]);
  out << "\n- Files/s at " << s["many"].value("files", 0) << " over files/s at "
      << s["few"].value("files", 0) << ": " << num(ratio)
      << " (target: at least 0.80): " << (ratio >= 0.8 ? "met" : "**missed**") << "\n\n";
  return out.str();
}

}  // namespace trov::bench
