#pragma once

#include <string>

#include "Harness.hpp"

namespace trov::bench {

// The RESULTS table in Markdown, from what one run measured (the document
// that main() builds: "run", "limits", "engine", "pacing").
std::string renderReport(const Json& results);

}  // namespace trov::bench
