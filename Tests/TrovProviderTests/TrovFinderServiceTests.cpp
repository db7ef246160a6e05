// The extension with its own HTTPS client, against the local trov service.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Support/Eventually.hpp"
#include "Support/FakeClipboard.hpp"
#include "Support/FileProviderHost.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SharedLevel.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovProvider/TrovActions.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"
#include "TrovProvider/TrovProviderItem.hpp"

namespace trov {
namespace {

using Id = FileProviderItemIdentifier;

// Binary mode keeps line endings as they are, so the result can be compared byte for byte with
// what was uploaded. A file that cannot be opened gives an empty string and no error.
std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One continuous story: later steps use the items that earlier ones returned, so the steps cannot
// be reordered, and a missing item ends the test at its ASSERT. The activity compared at the end
// depends on that order too.
TEST(TrovFinderAgainstTheService, ListsOpensAndChangesTheTrov) {
  test::LocalTrovService service;
  test::TempDir dir;
  const auto group = dir.path() / "group";
  // A client of the test's own, used to learn the root's number: it looks up Jobs, and the parent
  // of Jobs becomes the connection's rootID.
  HTTPTrovAPI probe(
      service.baseURL(), [&] { return std::optional(service.token()); },
      std::make_shared<LANRouter>(), "test");
  const TrovItem jobs = probe.item(std::string("Jobs"), {});
  ASSERT_TRUE(jobs.parent);

  SharedConnection connection;
  connection.server = service.baseURL();
  connection.token = service.token();
  connection.clientName = "Example Films";
  connection.rootID = *jobs.parent;
  connection.level = 3;  // the service's answer raises it
  // Written before the extension is built, because the extension reads its connection from this
  // group folder as it starts.
  ASSERT_TRUE(SharedStore::write(connection, group));

  auto log = std::make_shared<MemoryLog>();
  auto clipboard = std::make_shared<test::FakeClipboard>();
  // Only the ports assigned below are replaced, which keeps the test away from the user's own
  // folders and clipboard. The others stay standard.
  auto ports = TrovFinderExtension::Ports::standard();
  ports.group = group;
  ports.folders = Folders::under(dir.path() / "home");
  ports.log = log;
  ports.clipboard = clipboard;
  ports.uploadSlots = std::make_shared<AsyncSemaphore>(4);
  auto ext = std::make_unique<TrovFinderExtension>(FileProviderDomain{"trov", "Trov"}, ports);
  test::FileProviderHost host(*ext, ext.get());

  // The level is asked for in the background. Until the answer is in, level 3 from the connection
  // holds, and at 3 the creates below would be refused, so the test waits for the log line first.
  ASSERT_TRUE(test::eventually([&] {
    const auto all = log->messages();
    return std::find(all.begin(), all.end(), "trov says level 5 (Admin), job numbers true") !=
           all.end();
  }));
  // The answer is also kept in the group, where a later start can find it.
  EXPECT_EQ(SharedLevelStore::read(group)->level, 5);

  const auto top = host.list(Id::rootContainer());
  ASSERT_FALSE(top.error) << test::describe(top.error);
  EXPECT_TRUE(std::any_of(top.items.begin(), top.items.end(),
                          [](const auto& item) { return item->filename() == "Jobs"; }));

  // The parent is named by the service's number written as text. A folder is created without a
  // contents file.
  BasicFileProviderItem folder;
  folder.name = "Proofs";
  folder.parent = Id(std::to_string(jobs.id));
  folder.type = ContentType::folder();
  const auto proofs = host.create(folder, std::nullopt);
  ASSERT_TRUE(proofs.item) << test::describe(proofs.error);

  const std::string bytes(150'000, 'p');
  BasicFileProviderItem file;
  file.name = "cut.txt";
  file.parent = proofs.item->itemIdentifier();
  file.type = ContentType::data();
  const auto cut = host.create(file, dir.write("local/cut.txt", bytes));
  ASSERT_TRUE(cut.item) << test::describe(cut.error);
  // The service goes on checking after an upload, so its stored bytes are compared only when those
  // checks have ended.
  service.waitForChecks();
  EXPECT_EQ(service.fileBytes("Jobs/Proofs/cut.txt"), bytes);

  const auto opened = host.fetch(cut.item->itemIdentifier());
  ASSERT_TRUE(opened.contents) << test::describe(opened.error);
  EXPECT_EQ(contentsOf(*opened.contents), bytes);

  // A copy with only the name altered. The filename field is the one marked as changed and no
  // contents are passed, so this is a rename and not an upload.
  BasicFileProviderItem renamed = BasicFileProviderItem::copyOf(*cut.item);
  renamed.name = "final.txt";
  const auto after = host.modify(renamed, FileProviderItemFields::filename, std::nullopt);
  ASSERT_TRUE(after.item) << test::describe(after.error);
  EXPECT_EQ(after.item->filename(), "final.txt");

  EXPECT_FALSE(
      host.perform(std::string(TrovActions::copyLinkAction), {after.item->itemIdentifier()}).error);
  ASSERT_EQ(clipboard->copied().size(), 1u);
  // Searching backwards from position 0 can match at the very start only, so 0 means that the link
  // begins with the service's address.
  EXPECT_EQ(clipboard->copied()[0].rfind(service.baseURL(), 0), 0u) << clipboard->copied()[0];

  EXPECT_FALSE(host.remove(after.item->itemIdentifier()).error);
  EXPECT_EQ(service.fileBytes("Jobs/Proofs/final.txt"), std::nullopt);

  // Newest first, so the list reads from the removal back to the first folder. The exact
  // comparison also shows that listing leaves no entry and that each other step leaves just one.
  std::vector<std::string> texts;
  for (const auto& entry : SharedActivity::read(group)) texts.push_back(entry.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Moved final.txt to the bin",
                       "Copied a link to final.txt, no expiry given",
                       "Renamed a file to final.txt",
                       "Opened cut.txt",
                       "Put cut.txt in Proofs",
                       "Made the folder Proofs",
                   }));
}

}  // namespace
}  // namespace trov
