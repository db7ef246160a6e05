/*
 * Checks that a diagnostics report survives a trip through JSON under its wire keys, with an
 * absent optional field left out and a missing required one refused.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Model/DiagnosticsReport.hpp"

using namespace trov;

TEST(DiagnosticsReport, CodesWithTheWireKeys) {
  DiagnosticsReport report{"1.4", "6.1.0", {{"transfer", "line\n"}}, {}};
  report.snapshot.permissions = {{"Files", "allowed"}};
  report.snapshot.queued = 3;
  report.snapshot.problem_reasons = {"a.txt: gone"};
  report.snapshot.finder = "on";
  report.snapshot.lan_nodes = 1;
  report.snapshot.updater = "idle";
  const Json j = json::encode(report);
  // An unset free_bytes has no key at all, instead of null or 0.
  EXPECT_FALSE(j["snapshot"].contains("free_bytes"));
  EXPECT_EQ(j["snapshot"]["problem_reasons"][0], "a.txt: gone");
  EXPECT_EQ(j["logs"]["transfer"], "line\n");
  EXPECT_EQ(json::decode<DiagnosticsReport>(j), report);

  // 5,000,000,000 does not fit in 32 bits, so this also shows the full width is kept.
  report.snapshot.free_bytes = 5'000'000'000;
  EXPECT_EQ(json::encode(report)["snapshot"]["free_bytes"], 5'000'000'000);
  EXPECT_EQ(json::decode<DiagnosticsReport>(json::encode(report)), report);

  // Unlike free_bytes, updater is required.
  Json missing = j;
  missing["snapshot"].erase("updater");
  EXPECT_THROW(json::decode<DiagnosticsReport>(missing), JsonDecodeError);
}
