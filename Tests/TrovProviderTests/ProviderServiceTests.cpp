// The writer and the enumerator over the real client, against the local trov service.
#include <gtest/gtest.h>

#include "Support/FileProviderHost.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/SkippingTime.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovProvider/TrovEnumerator.hpp"
#include "TrovProvider/TrovWriter.hpp"

namespace trov {
namespace {

// Joins the real HTTP client to a local service, so that what the writer reports can be compared
// with the bytes the service holds. The order of the members matters: api reads the address and
// token of trov, and macWide needs dir and time, so those have to be built first.
struct ProviderAgainstTheService : ::testing::Test {
  test::LocalTrovService trov;
  test::TempDir dir;
  test::SkippingTime time;
  std::shared_ptr<TrovAPI> api = std::make_shared<HTTPTrovAPI>(
      trov.baseURL(), [token = trov.token()] { return std::optional(token); },
      std::make_shared<LANRouter>(), "Finder");
  UploadGate gate{3};
  MacWideGate macWide{3, dir.path() / "group", time};

  // The uploader is given the addresses of the fixture's gates and clock, so a writer must not
  // outlive the fixture.
  TrovWriter writer() {
    TrovWriter w(api);
    w.uploader.gate = &gate;
    w.uploader.macWide = &macWide;
    w.uploader.sleeper = &time;
    return w;
  }
};

// Both uploads ask for cut.txt in Jobs. The first takes the name, and the second, with other
// bytes, has to land beside it under the next numbered name.
TEST_F(ProviderAgainstTheService, UploadsInChunksAndTakesTheNextNameOnAClash) {
  const std::string first(150'000, 'a');
  const std::string second(70'000, 'b');
  const TrovItem jobs = api->item(std::string("Jobs"), {});
  const TrovWriter w = writer();
  auto progress = std::make_shared<Progress>();

  const TrovItem put = w.upload(dir.write("cut.txt", first), "cut.txt", jobs, false, progress, {});
  EXPECT_EQ(put.path, "Jobs/cut.txt");
  EXPECT_EQ(put.size, 150'000);
  EXPECT_EQ(progress->completedUnitCount(), 150'000);
  EXPECT_EQ(trov.fileBytes("Jobs/cut.txt"), first);

  // The local copy lies in another folder, so the two files clash in the trov and not on disk.
  const TrovItem other =
      w.upload(dir.write("other/cut.txt", second), "cut.txt", jobs, false, nullptr, {});
  EXPECT_EQ(other.path, "Jobs/cut (2).txt");
  EXPECT_EQ(trov.fileBytes("Jobs/cut (2).txt"), second);

  const TrovItem folder = w.makeFolder("Proofs", jobs, {});
  EXPECT_TRUE(folder.isDir);
  // No new name is given, so the file keeps "cut (2).txt" and changes its folder alone.
  const TrovItem moved = w.relocate(other, folder, std::nullopt, {});
  EXPECT_EQ(moved.path, "Jobs/Proofs/cut (2).txt");

  test::FileProviderHost host;
  // Listing with no page cache makes the names come from the service. The moved file now lies one
  // level deeper, so the checks look for its folder and for the first upload.
  TrovEnumerator lister(
      api, ItemIdentity(1), jobs.id, [] { return 4; }, 500, false,
      [] { return TrovEnumerator::Shown(); }, [] { return false; }, nullptr, trov.baseURL(),
      {&time, &time, dir.path(), {}});
  std::vector<std::string> names;
  for (const auto& item : host.page(lister, FileProviderPage::initialPageSortedByName()).items)
    names.push_back(item->filename());
  EXPECT_NE(std::find(names.begin(), names.end(), "cut.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Proofs"), names.end());
}

}  // namespace
}  // namespace trov
