/*
 * Checks a single file of a transfer: the texts and classes of its states, its JSON form, its
 * progress in bytes, its reset before a resume and its display name. The tests start from one
 * small item and change just the fields they are about. Reading is stricter than writing might
 * suggest: absent optional values are left out on writing, but a required key that is missing
 * makes reading fail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Platform/Json.hpp"
#include "Support/SampleJob.hpp"
#include "TrovCore/Model/TransferItem.hpp"

namespace trov {
namespace {

using test::sampleUuid;
// The rows in TextsAndTests are matched to this list by position, so a new state must go into both
// at the same place.
constexpr ItemState kAllStates[] = {ItemState::queued,   ItemState::hashing,  ItemState::uploading,
                                    ItemState::checking, ItemState::verified, ItemState::conflict,
                                    ItemState::skipped,  ItemState::failed};

// The fields not given here keep their defaults, which NewItemWritesNoAbsentKeys checks.
TransferItem newItem() {
  return TransferItem{sampleUuid(1), sampleUuid(2), "/home/me/a.jpg", "a.jpg", 10, 1.5};
}

TEST(ItemState, TextsAndTests) {
  struct Row {
    const char* text;
    bool finished, inFlight, decision;
  };
  // A conflict waits for a decision and a failed item is not finished; neither counts as in
  // flight.
  const Row rows[] = {
      {"queued", false, false, false},   {"hashing", false, true, false},
      {"uploading", false, true, false}, {"checking", false, true, false},
      {"verified", true, false, false},  {"conflict", false, false, true},
      {"skipped", true, false, false},   {"failed", false, false, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ItemState s = kAllStates[i];
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(rawValue(s), rows[i].text);
    // Text and state must convert both ways, or a saved item would come back in another state.
    EXPECT_EQ(itemStateFrom(rows[i].text), s);
    EXPECT_EQ(isFinished(s), rows[i].finished);
    EXPECT_EQ(isInFlight(s), rows[i].inFlight);
    EXPECT_EQ(needsDecision(s), rows[i].decision);
  }
  EXPECT_EQ(itemStateFrom("Queued"), std::nullopt);
  EXPECT_EQ(itemStateFrom(""), std::nullopt);
}

TEST(TransferItem, NewItemWritesNoAbsentKeys) {
  const TransferItem item = newItem();
  EXPECT_EQ(item.state, ItemState::queued);
  EXPECT_TRUE(item.doneChunks.empty());
  EXPECT_EQ(item.attempts, 0);
  // The keys come out in alphabetical order, and optional fields without a value, such as sha256,
  // do not appear.
  EXPECT_EQ(json::dump(encodeJson(item)),
            R"({"alreadyThere":false,"attempts":0,"doneChunks":[],)"
            R"("entryID":"02020202-0202-0202-0202-020202020202",)"
            R"("id":"01010101-0101-0101-0101-010101010101","localPath":"/home/me/a.jpg",)"
            R"("mtime":1.5,"relativePath":"a.jpg","replace":false,"size":10,"state":"queued"})");
}

TEST(TransferItem, BytesDone) {
  struct Row {
    ItemState state;
    std::int64_t size;
    std::optional<std::int64_t> chunkSize;
    std::vector<std::int64_t> done;
    std::int64_t bytes;
  };
  // Size 10 in chunks of 4 gives chunks 0, 1 and 2 of 4, 4 and 2 bytes. In the first row chunk 2
  // counts once and chunk 0 adds 4, so 2 + 4 = 6; chunks 7 and -1 do not exist. A missing, zero or
  // negative chunk size gives 0, as does a size of -1. With INT64_MAX the file is one chunk of 10
  // bytes, so the chunk count must not be found by adding size and chunk size, which would
  // overflow.
  const Row rows[] = {
      {ItemState::uploading, 10, 4, {2, 2, 0, 7, -1}, 6},  // repeats once, strangers ignored
      {ItemState::failed, 10, 4, {1}, 4},                  // what the service holds counts
      {ItemState::queued, 10, 4, {0, 1, 2}, 10},
      {ItemState::verified, 10, 4, {}, 10},  // finished counts whole
      {ItemState::skipped, 10, std::nullopt, {}, 10},
      {ItemState::uploading, 10, std::nullopt, {0}, 0},
      {ItemState::uploading, 10, 0, {0}, 0},
      {ItemState::uploading, 10, -4, {0}, 0},
      {ItemState::uploading, -1, 4, {0}, 0},
      {ItemState::uploading, 0, 4, {0}, 0},
      {ItemState::uploading, 10, INT64_MAX, {0}, 10},
  };
  for (const auto& r : rows) {
    TransferItem item = newItem();
    item.state = r.state;
    item.size = r.size;
    item.chunkSize = r.chunkSize;
    item.doneChunks = r.done;
    EXPECT_EQ(item.bytesDone(), r.bytes) << rawValue(r.state) << " size " << r.size;
  }
}

TEST(TransferItem, PreparedForResumeRequeuesOnlyInFlightItems) {
  for (const ItemState s : kAllStates) {
    TransferItem item = newItem();
    item.state = s;
    item.sha256 = std::string(64, 'f');
    item.uploadID = "up";
    item.chunkSize = 4;
    item.doneChunks = {1, 0};
    item.error = "x";
    item.attempts = 2;
    // Copying the filled item first means that any field lost besides the state shows up. The
    // upload ID and finished chunks survive, so the work already done stays on record.
    TransferItem expected = item;
    if (isInFlight(s)) expected.state = ItemState::queued;
    EXPECT_EQ(item.preparedForResume(), expected) << rawValue(s);
  }
}

TEST(TransferItem, NameIsTheLastComponent) {
  // Slashes at the end are skipped before the last component is taken; a path of slashes alone has
  // no name.
  const std::pair<const char*, const char*> rows[] = {
      {"Shoot/Day 1/a.jpg", "a.jpg"}, {"a.jpg", "a.jpg"}, {"Shoot/", "Shoot"},
      {"Shoot//", "Shoot"},           {"", ""},           {"/", ""},
  };
  for (const auto& [path, name] : rows) {
    TransferItem item = newItem();
    item.relativePath = path;
    EXPECT_EQ(item.name(), name) << path;
  }
}

TEST(TransferItem, ReadsStrictly) {
  const Json good = encodeJson(newItem());
  // Works on a copy, so one changed key does not leak into the next case.
  auto with = [&](const char* key, Json value) {
    Json j = good;
    j[key] = std::move(value);
    return j;
  };
  Json noAttempts = good;
  noAttempts.erase("attempts");

  // For an optional field, null reads the same as an absent key.
  EXPECT_EQ(json::decode<TransferItem>(with("sha256", nullptr)).sha256, std::nullopt);
  // Unknown keys are ignored, so the result equals the plain item.
  EXPECT_EQ(json::decode<TransferItem>(with("colour", "blue")), newItem());
  EXPECT_EQ(json::decode<TransferItem>(with("state", "checking")).state, ItemState::checking);
  // There is no conversion or default: "10" is not a number, 1.5 is not a chunk index, a date may
  // not carry a fraction of a second, and attempts must be present although a new item starts it
  // at 0.
  for (const Json& bad : {with("state", "Queued"), with("state", 3), noAttempts, with("size", "10"),
                          with("doneChunks", Json::array({1.5})), with("id", "not-a-uuid"),
                          with("finishedAt", "2025-03-03T09:30:07.5Z")}) {
    EXPECT_THROW(json::decode<TransferItem>(bad), JsonDecodeError) << bad.dump();
  }
}

}  // namespace
}  // namespace trov
