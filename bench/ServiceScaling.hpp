#pragma once

#include <filesystem>
#include <string>

#include "Harness.hpp"

// The local trov service as the number of files it holds grows: a plain
// client's files per second at many small files against its rate at few.
namespace trov::bench {

struct ScalingSetup {
  std::filesystem::path self;        // this program, for the child runs
  std::filesystem::path service;     // the trov-service program
  std::filesystem::path serviceDir;  // where the service keeps its files
  std::filesystem::path dataDir;     // where the test files are made
  std::filesystem::path scratch;     // requests and answers of the child runs
  std::int64_t chunk = 8 * MiB;
};

// Sizes from the environment (defaults in brackets):
//   TROV_BENCH_SCALING_FEW [1000], TROV_BENCH_SCALING_MANY [100000],
//   TROV_BENCH_SCALING_KIB [4]
Json measureServiceScaling(const ScalingSetup& setup);

// The section of the report; nothing when the run has no such figures.
std::string renderServiceScaling(const Json& results);

}  // namespace trov::bench
