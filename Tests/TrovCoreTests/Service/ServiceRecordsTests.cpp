/*
 * Pins down how JSON text from the service becomes typed records, and how some of them are written
 * back. Literal text goes through read, which turns a refused decode into nullopt, and the result
 * is compared with an expected record by its own equality. The answer to a child lookup takes
 * another path: ChildAnswer::from judges the status and the body together. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Service/ChildAnswer.hpp"
#include "TrovCore/Service/DeviceClaim.hpp"
#include "TrovCore/Service/DeviceSignInAnswers.hpp"
#include "TrovCore/Service/TrovJob.hpp"
#include "TrovCore/Service/UploadRecords.hpp"
#include "TrovCore/Service/WhoAmI.hpp"

using namespace trov;

namespace {

// Parsing and decoding both sit inside the try, so a JsonDecodeError from either gives nullopt.
// Another kind of exception is not caught here and fails the test that called.
template <class T>
std::optional<T> read(const char* text) {
  try {
    return json::decode<T>(json::parse(text));
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

TEST(DeviceClaimRecord, ClientNameFallsBackToClient) {
  struct Case {
    const char* text;
    std::optional<DeviceClaim> expected;
  };
  // client_name wins over client, and a null client_name counts as absent, so the third case still
  // reads "Acme". The token must be present but may be empty. A value of the wrong type refuses
  // the whole record; it is not skipped in favour of a default.
  const Case cases[] = {
      {R"({"token":"t","client":"Acme","email":"a@b"})", DeviceClaim{"t", "Acme", "a@b"}},
      {R"({"token":"t","client_name":"Named","client":"Acme"})", DeviceClaim{"t", "Named", ""}},
      {R"({"token":"t","client_name":null,"client":"Acme"})", DeviceClaim{"t", "Acme", ""}},
      {R"({"token":"t"})", DeviceClaim{"t", "", ""}},
      {R"({"token":""})", DeviceClaim{"", "", ""}},
      {R"({"client_name":"Acme"})", std::nullopt},
      {R"({"token":null})", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"token":"t","client":7})", std::nullopt},
      {R"({"token":"t","email":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read<DeviceClaim>(c.text), c.expected) << c.text;
  }
  // Writing puts the name under client_name, even though reading also takes it from client.
  EXPECT_EQ(json::encode(DeviceClaim{"t", "Acme", "a@b"}),
            json::parse(R"({"token":"t","client_name":"Acme","email":"a@b"})"));
}

TEST(WhoAmIRecord, EverythingOptionalAndSpaceLenient) {
  const WhoAmI empty{};
  struct Case {
    const char* text;
    std::optional<WhoAmI> expected;
  };
  // Filled by position: the last two numbers are the space used and the space of the plan, 10 and
  // 100.
  WhoAmI full{"e@x", "Acme", 3, "Editor", "Studio Mac", true, 10, 100};
  WhoAmI usedOnly = empty;
  usedOnly.spaceUsed = 10;
  WhoAmI named = empty;
  named.email = "e@x";
  // Only space is lenient. When it has the wrong shape, or one number in it has the wrong type,
  // both space numbers stay empty and the rest survives: a used of "10" beside a plan of 100
  // leaves just the email. Elsewhere a wrong type, such as a level of "3", refuses the whole
  // record, while null reads as absent.
  const Case cases[] = {
      {"{}", empty},
      {R"({"email":"e@x","client":"Acme","level":3,"level_label":"Editor","device_name":"Studio Mac",
           "job_numbers":true,"space":{"used":10,"plan":100}})",
       full},
      {R"({"space":{"used":10}})", usedOnly},
      {R"({"space":{"used":10,"plan":null}})", usedOnly},
      {R"({"email":"e@x","space":"lots"})", named},
      {R"({"email":"e@x","space":{"used":"10","plan":100}})", named},
      {R"({"email":"e@x","space":[1]})", named},
      {R"({"email":null,"level":null})", empty},
      {R"({"level":"3"})", std::nullopt},
      {R"({"job_numbers":1})", std::nullopt},
      {R"({"email":["e@x"]})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read<WhoAmI>(c.text), c.expected) << c.text;
  }
}

TEST(TrovJobRecord, DecodesWithEmptyTextsAndLabelsOneLine) {
  // The id alone is required; texts that are missing or null become empty strings, not empty
  // optionals.
  EXPECT_EQ(read<TrovJob>(R"({"id":4})"), (TrovJob{4, "", "", "", "", ""}));
  EXPECT_EQ(read<TrovJob>(R"({"id":4,"ref":"J-1","title":null,"date":"2024-05-01"})"),
            (TrovJob{4, "J-1", "", "", "", "2024-05-01"}));
  EXPECT_EQ(read<TrovJob>(R"({"ref":"J-1"})"), std::nullopt);
  EXPECT_EQ(read<TrovJob>(R"({"id":4,"title":3})"), std::nullopt);

  struct Case {
    TrovJob job;
    const char* line;
  };
  // The dot follows the ref as soon as a title or a client exists, and a comma joins those two
  // when both do. The test is for emptiness, not for blanks: a title of one space still brings the
  // dot and leaves two spaces at the end. An empty ref keeps the dot in front.
  const Case cases[] = {
      {{1, "J-1", "Cut", "Acme", "", ""}, "J-1 \u00B7 Cut, Acme"},
      {{1, "J-1", "", "Acme", "", ""}, "J-1 \u00B7 Acme"},
      {{1, "J-1", " ", "", "", ""}, "J-1 \u00B7  "},
      {{1, "J-1", "", "", "", ""}, "J-1"},
      {{1, "", "Cut", "", "", ""}, " \u00B7 Cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.job.line(), c.line);

  // Every field has a different value, so two fields swapped in writing or reading would break the
  // equality.
  const TrovJob job{9, "J-9", "T", "C", "A", "D"};
  EXPECT_EQ(json::decode<TrovJob>(json::encode(job)), job);
}

TEST(UploadRecords, StatusAndIngestReadStrictly) {
  using State = UploadStatus::State;
  // The state is required. The other members are optional, with null read as absent, but a present
  // one must have the right type, as the total of "9" shows below.
  EXPECT_EQ(read<UploadStatus>(R"({"state":"done","received":5,"total":9,"error":"x"})"),
            (UploadStatus{State::done, 5, 9, "x"}));
  EXPECT_EQ(read<UploadStatus>(R"({"state":"checking","received":null})"),
            (UploadStatus{State::checking, std::nullopt, std::nullopt, std::nullopt}));
  // A state the client does not know is not final, whatever it looks like.
  for (const char* other : {"Done", "FAILED", "queued"}) {
    // State names match by exact case, so "Done" is not done. An unfamiliar state still decodes,
    // where a missing one refuses the record.
    EXPECT_EQ(read<UploadStatus>((std::string(R"({"state":")") + other + R"("})").c_str())->state,
              State::unknown);
  }
  EXPECT_EQ(read<UploadStatus>(R"({"received":5})"), std::nullopt);
  EXPECT_EQ(read<UploadStatus>(R"({"state":"done","total":"9"})"), std::nullopt);
  // Comparing the dumped text shows that empty optionals are left out, not written as null.
  EXPECT_EQ(json::dump(json::encode(UploadStatus{State::done, {}, {}, {}})), R"({"state":"done"})");

  // Both ingest_id and fits must be there; free may be null and then stays empty instead of
  // becoming 0.
  EXPECT_EQ(read<IngestStart>(R"({"ingest_id":3,"fits":true,"free":null})"),
            (IngestStart{3, true, std::nullopt}));
  EXPECT_EQ(read<IngestStart>(R"({"ingest_id":3,"fits":false,"free":42})"),
            (IngestStart{3, false, 42}));
  EXPECT_EQ(read<IngestStart>(R"({"ingest_id":3})"), std::nullopt);
  EXPECT_EQ(read<IngestStart>(R"({"fits":true})"), std::nullopt);

  // The last field, the reason, goes out under the key why.
  EXPECT_EQ(
      json::encode(IngestFile{"DCIM/a.jpg", "Jobs/a.jpg", 12, "too big"}),
      json::parse(R"({"source":"DCIM/a.jpg","path":"Jobs/a.jpg","size":12,"why":"too big"})"));
}

TEST(BeginResultRecord, EqualityComparesCaseAndPayload) {
  // The order of the part numbers counts: {0, 2} and {2, 0} are different starts.
  const BeginResult start{BeginResult::Start{"u1", 8, {0, 2}}};
  EXPECT_EQ(start, (BeginResult{BeginResult::Start{"u1", 8, {0, 2}}}));
  EXPECT_NE(start, (BeginResult{BeginResult::Start{"u1", 8, {2, 0}}}));
  // An absent second value is not the same as 0.0, so code may tell unknown from zero.
  EXPECT_NE((BeginResult{BeginResult::Conflict{5, std::nullopt}}),
            (BeginResult{BeginResult::Conflict{5, 0.0}}));
  // Both payloads are default here, so the case alone has to make them differ.
  EXPECT_NE((BeginResult{BeginResult::Exists{}}), (BeginResult{BeginResult::Conflict{}}));
}

TEST(ChildAnswerReading, ByStatusAndBody) {
  struct Case {
    int status;
    const char* body;
    const char* expected;  // "child", "none" or "noRoute"
  };
  // A child needs exactly status 200 and a body with an id; 201 with an id does not do. None needs
  // 404 or 405 and an error that is a text, even an empty one. Other answers in the table mean
  // noRoute, so a plain 404 page is not mistaken for word that the child does not exist.
  const Case cases[] = {
      {200, R"({"id":7,"path":"Jobs/a"})", "child"},
      {200, R"({"path":"Jobs/a"})", "noRoute"},
      {200, "<html>", "noRoute"},
      {404, R"({"error":""})", "none"},
      {404, R"({"error":"no such child","gone":true})", "none"},
      {404, R"({})", "noRoute"},
      {404, R"({"gone":true})", "noRoute"},
      {404, "", "noRoute"},
      {404, "Not Found", "noRoute"},
      {404, R"({"error":5})", "noRoute"},
      {405, R"({"error":"x"})", "none"},
      {500, R"({"error":"x"})", "noRoute"},
      {201, R"({"id":7})", "noRoute"},
  };
  for (const auto& c : cases) {
    const ChildAnswer answer = ChildAnswer::from(c.status, c.body);
    // noRoute is what remains when neither of the other cases matches.
    const char* got = answer.as<ChildAnswer::Child>()  ? "child"
                      : answer.as<ChildAnswer::None>() ? "none"
                                                       : "noRoute";
    EXPECT_STREQ(got, c.expected) << c.status << " " << c.body;
  }
  // The body gives no name, so the item takes the last part of its path: "Jobs/a" gives "a".
  EXPECT_EQ(
      ChildAnswer::from(200, R"({"id":7,"path":"Jobs/a"})").as<ChildAnswer::Child>()->item.name,
      "a");
}

TEST(DeviceBeginRecord, AllKeysRequired) {
  // expires_in must be a JSON number; the text "600" is refused below, not converted.
  EXPECT_EQ(read<DeviceBegin>(R"({"nonce":"n","url":"https://s/a","expires_in":600})"),
            (DeviceBegin{"n", "https://s/a", 600}));
  EXPECT_EQ(read<DeviceBegin>(R"({"nonce":"n","url":"https://s/a"})"), std::nullopt);
  EXPECT_EQ(read<DeviceBegin>(R"({"nonce":"n","url":"https://s/a","expires_in":"600"})"),
            std::nullopt);
}
