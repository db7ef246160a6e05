#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trov::bench {

// The start of a host that finds many notes an earlier host left (a large
// copy into the mount while the trov could not be reached, then a
// restart): from TrovFinder's start until the first listing of the mount's
// top is answered. Sizes come from the environment (defaults in brackets):
//   TROV_BENCH_MOUNT_NOTES [10000,40000]  the counts of notes, comma-separated
//   TROV_BENCH_MOUNT_NOTES_ROUNDS [3]     starts for each count (the median counts)
struct NotesStart {
  std::int64_t notes = 0;
  std::vector<double> top;     // seconds until the top's first listing, per start
  std::vector<double> folder;  // then the noted files' folder's first listing
  std::vector<double> cpu;     // the host's CPU seconds by the top's listing
  std::vector<std::string> load;
};
struct NotesStartFigures {
  std::vector<NotesStart> counts;
  std::string loadStart, loadEnd;
};

NotesStartFigures measureNotesStart();
// The section of RESULTS-mount.md, with the targets.
std::string notesStartReport(const NotesStartFigures& figures);

}  // namespace trov::bench
