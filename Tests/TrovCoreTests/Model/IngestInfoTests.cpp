/*
 * Checks how an ingest names a file by its path on the drive, what it says while it waits for the
 * drive, and how it tells that the drive is back. The tests start from a sample job and change its
 * volume path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "Support/SampleJob.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/IngestInfo.hpp"

namespace trov {
namespace {

using test::sampleJob;

TEST(IngestInfo, SourceIsThePathOnTheDrive) {
  // The volume must match as a whole folder, so CARD is no prefix of CARD2, and case counts. A
  // path that is not below the volume comes back unchanged; the volume with a trailing slash
  // leaves an empty rest.
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"/Volumes/CARD", "/Volumes/CARD/DCIM/1.jpg", "DCIM/1.jpg"},
      {"/Volumes/CARD/", "/Volumes/CARD/DCIM/1.jpg", "DCIM/1.jpg"},
      {"/Volumes/CARD", "/Volumes/CARD2/x.jpg", "/Volumes/CARD2/x.jpg"},
      {"/Volumes/CARD", "/Volumes/CARD", "/Volumes/CARD"},
      {"/Volumes/CARD", "/Volumes/card/x.jpg", "/Volumes/card/x.jpg"},
      {"/Volumes/CARD", "/Volumes/CARD/", ""},
  };
  for (const auto& [volume, path, expected] : rows) {
    IngestInfo ingest = *sampleJob().ingest;
    ingest.volumePath = volume;
    EXPECT_EQ(ingest.source(path), expected) << volume << " : " << path;
  }
}

TEST(IngestInfo, WaitingLineAndDriveIsHere) {
  test::TempDir dir;
  IngestInfo ingest = *sampleJob().ingest;
  EXPECT_EQ(ingest.waitingLine(), "Plug CARD back in to carry on. Nothing is lost.");
  ingest.volumePath = (dir / "CARD").string();
  // The answer follows the file system at the time of the call: the folder's existence is enough,
  // and creating it flips the result.
  EXPECT_FALSE(ingest.driveIsHere());
  std::filesystem::create_directory(dir / "CARD");
  EXPECT_TRUE(ingest.driveIsHere());
}

}  // namespace
}  // namespace trov
