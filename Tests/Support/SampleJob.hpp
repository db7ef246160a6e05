#pragma once

// A job with one of everything, for tests of the records, the saved queue
// and the engine. Header-only: it needs TrovCore, which the support library
// does not link.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "TrovCore/Model/TransferJob.hpp"

namespace trov::test {

inline Date sampleDate(int hour, int minute, int second) {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 3} + hours{hour} + minutes{minute} + seconds{second};
}

inline Uuid sampleUuid(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(n);
  return Uuid(bytes);
}

// A job to Clients/Acme with one folder entry of two files (one mid-upload,
// one verified) and a drive import; every date falls on a whole second.
inline TransferJob sampleJob() {
  TransferJob job{.id = sampleUuid(0x11),
                  .title = "Acme shoot",
                  .destination = "Clients/Acme",
                  .clientName = "Acme & Co",
                  .createdAt = sampleDate(9, 30, 0)};
  job.entries.push_back({sampleUuid(0x22), "/Volumes/CARD/Shoot", "Shoot", true, 2, 14, "CARD",
                         sampleDate(9, 30, 1)});
  TransferItem sending{
      sampleUuid(0x33), sampleUuid(0x22), "/Volumes/CARD/Shoot/a.jpg", "Shoot/a.jpg", 10,
      1'700'000'000.25};
  sending.sha256 = std::string(64, 'a');
  sending.state = ItemState::uploading;
  sending.uploadID = "up-1";
  sending.chunkSize = 4;
  sending.doneChunks = {0, 2};
  sending.attempts = 1;
  sending.error = "The connection dropped.";
  TransferItem done{
      sampleUuid(0x44), sampleUuid(0x22), "/Volumes/CARD/Shoot/b.jpg", "Shoot/b.jpg", 4,
      1'700'000'001};
  done.state = ItemState::verified;
  done.alreadyThere = true;
  done.finishedAt = sampleDate(9, 31, 5);
  job.items = {sending, done};
  job.ingest =
      IngestInfo{7, "CARD", "/Volumes/CARD", "0A1B", true, false, {"MISC"}, sampleDate(9, 29, 59)};
  return job;
}

// The job an earlier run leaves in the saved queue: one file of `file`'s
// size and time, queued for `destination`.
inline TransferJob queuedFileJob(const std::filesystem::path& file,
                                 const std::string& destination) {
  struct stat info {};
  stat(file.c_str(), &info);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  const Uuid entry = Uuid::random();
  TransferJob job{.id = Uuid::random(), .title = "Shoot", .destination = destination};
  job.entries.push_back(TransferEntry{.id = entry,
                                      .localPath = file.string(),
                                      .name = file.filename().string(),
                                      .fileCount = 1,
                                      .totalBytes = size});
  job.items.push_back(TransferItem{Uuid::random(), entry, file.string(), file.filename().string(),
                                   size, static_cast<double>(info.st_mtim.tv_sec)});
  return job;
}

}  // namespace trov::test
