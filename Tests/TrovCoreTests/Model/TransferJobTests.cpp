/*
 * Checks a whole transfer job, which holds entries and the items that belong to them by entry ID.
 * The main path is from an item through its entry to a place on the server: the entry's own
 * destination is used if it has one, otherwise the job's. Further tests cover the JSON form,
 * picking out one entry's items, the reset before a resume and equality. Most start from the
 * shared sample job and change a field or two.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "Platform/Json.hpp"
#include "Support/SampleJob.hpp"
#include "TrovCore/Model/TransferJob.hpp"

namespace trov {
namespace {

using test::sampleDate;
using test::sampleJob;
using test::sampleUuid;

TEST(TransferJob, NewJobIsEmptyAndWritesNoAbsentKeys) {
  const TransferJob job{.id = sampleUuid(9),
                        .title = "t",
                        .destination = "",
                        .clientName = "c",
                        .createdAt = sampleDate(9, 30, 7)};
  EXPECT_TRUE(job.entries.empty());
  EXPECT_TRUE(job.items.empty());
  EXPECT_FALSE(job.isPaused);
  // The entry and item lists are written even when empty, whereas optional fields without a value
  // are left out.
  EXPECT_EQ(json::dump(encodeJson(job)),
            R"({"clientName":"c","createdAt":"2025-03-03T09:30:07Z","destination":"",)"
            R"("entries":[],"id":"09090909-0909-0909-0909-090909090909","isPaused":false,)"
            R"("items":[],"title":"t"})");
}

TEST(TransferJob, ServerPathJoinsWhatIsNotEmpty) {
  // A slash is put between the two parts when neither is empty, and nothing is tidied up.
  // "Clients/" therefore gives "Clients//Shoot/a.jpg", with the doubled slash kept.
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"Clients/Acme", "Shoot/a.jpg", "Clients/Acme/Shoot/a.jpg"},
      {"", "Shoot/a.jpg", "Shoot/a.jpg"},
      {"Clients/", "Shoot/a.jpg", "Clients//Shoot/a.jpg"},
      {"Clients/Acme", "", "Clients/Acme"},
      {"", "", ""},
      {"/Clients", "/a.jpg", "/Clients//a.jpg"},
  };
  for (const auto& [destination, relative, expected] : rows) {
    TransferJob job = sampleJob();
    job.destination = destination;
    TransferItem item = job.items[0];
    item.relativePath = relative;
    EXPECT_EQ(job.serverPath(item), expected) << destination << " + " << relative;
  }
}

TEST(TransferJob, AnEntryWithItsOwnDestinationSendsItsFilesThere) {
  TransferJob job = sampleJob();
  TransferItem item = job.items[0];
  EXPECT_EQ(job.serverPath(item), "Clients/Acme/Shoot/a.jpg");
  job.entries[0].destination = "Clients/Other";
  EXPECT_EQ(job.serverPath(item), "Clients/Other/Shoot/a.jpg");
  // An empty destination is still a destination: it sends the file to the top level and does not
  // fall back to the job's, as no value would.
  job.entries[0].destination = "";
  EXPECT_EQ(job.serverPath(item), "Shoot/a.jpg");
  // An item whose entry is unknown goes to the job's destination.
  item.entryID = sampleUuid(0x77);
  EXPECT_EQ(job.serverPath(item), "Clients/Acme/Shoot/a.jpg");
}

TEST(TransferJob, TheEntryDestinationIsWrittenOnlyWhenItHasOne) {
  TransferJob job = sampleJob();
  // A missing key, not an empty string, has to stand for "no destination", because the empty
  // string has its own meaning in serverPath.
  EXPECT_FALSE(encodeJson(job)["entries"][0].contains("destination"));
  // The type_identity argument carries no data; it tells decodeJson which type to build.
  const TransferJob old = decodeJson(encodeJson(job), std::type_identity<TransferJob>{});
  EXPECT_EQ(old.entries[0].destination, std::nullopt);
  job.entries[0].destination = "Clients/Other";
  EXPECT_EQ(encodeJson(job)["entries"][0]["destination"], "Clients/Other");
  EXPECT_EQ(decodeJson(encodeJson(job), std::type_identity<TransferJob>{}), job);
}

TEST(TransferJob, ItemsOfAnEntryInOrder) {
  TransferJob job = sampleJob();
  TransferItem other = job.items[0];
  other.id = sampleUuid(0x55);
  other.entryID = sampleUuid(0x66);
  // The stranger goes between the two sample items, so the result must skip it and still keep
  // their order.
  job.items.insert(job.items.begin() + 1, other);
  const auto items = job.itemsIn(sampleUuid(0x22));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, sampleUuid(0x33));
  EXPECT_EQ(items[1].id, sampleUuid(0x44));
  EXPECT_TRUE(job.itemsIn(sampleUuid(0x77)).empty());
}

TEST(TransferJob, PreparedForResumeTouchesOnlyItemStates) {
  TransferJob job = sampleJob();
  // Both pause flags are set to show that preparing for a resume does not clear them.
  job.isPaused = true;
  job.pausedByTrov = true;
  TransferJob expected = job;
  // The first sample item is the one that goes back to the queue; the rest of the job must stay
  // equal.
  expected.items[0].state = ItemState::queued;
  EXPECT_EQ(job.preparedForResume(), expected);
}

TEST(TransferJob, EqualityLooksAtEveryField) {
  TransferJob a = sampleJob();
  TransferJob b = a;
  EXPECT_EQ(a, b);
  // A thousandth of a second is enough to differ, so times are not compared with a tolerance.
  b.items[1].mtime += 0.001;
  EXPECT_NE(a, b);
  // Going back to a copy of the original keeps the changes apart, so each comparison rests on one
  // field.
  b = a;
  b.ingest->reported = true;
  EXPECT_NE(a, b);
  b = a;
  b.createdAt += std::chrono::milliseconds(1);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace trov
