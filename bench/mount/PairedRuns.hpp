#pragma once

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

// Two ways of doing the same thing, run in turns (A B A B …) so that a
// change in the machine's load falls on both alike, and summed up by the
// median of the per-pair ratios rather than the best run of either.
namespace trov::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("the median of nothing");
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Pair {
  double a = 0;      // seconds of the reference
  double b = 0;      // seconds of the thing measured
  std::string load;  // the 1-minute load average when the pair began
};

struct PairedFigure {
  std::vector<Pair> pairs;
  double medianA = 0, medianB = 0;
  // a / b per pair: above 1 when the thing measured was faster.
  double medianRatio = 0, lowRatio = 0, highRatio = 0;
};

inline PairedFigure summarise(std::vector<Pair> pairs) {
  PairedFigure f;
  std::vector<double> a, b, ratios;
  for (const auto& p : pairs) {
    a.push_back(p.a);
    b.push_back(p.b);
    ratios.push_back(p.a / p.b);
  }
  f.medianA = median(a);
  f.medianB = median(b);
  f.medianRatio = median(ratios);
  f.lowRatio = *std::min_element(ratios.begin(), ratios.end());
  f.highRatio = *std::max_element(ratios.begin(), ratios.end());
  f.pairs = std::move(pairs);
  return f;
}

// "0.93 (0.88–0.97)": the median ratio and its spread.
inline std::string ratioWithSpread(const PairedFigure& f, int decimals = 2) {
  auto fixed = [decimals](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return std::string(text);
  };
  return fixed(f.medianRatio) + " (" + fixed(f.lowRatio) + "–" + fixed(f.highRatio) + ")";
}

// The loads the pairs began at, "14.2 15.0 16.1".
inline std::string loads(const PairedFigure& f) {
  std::string out;
  for (const auto& p : f.pairs) out += (out.empty() ? "" : " ") + p.load;
  return out;
}

}  // namespace trov::bench
