/*
 * Checks the two translations between the trov and the file provider host: item identifiers to and
 * from numeric ids, and thrown errors to ProviderError values. The identity tests build an
 * ItemIdentity around a root id and feed results of one direction into the other, so both have to
 * agree. The error tests wrap each exception in an exception_ptr, hand it to providerError and
 * compare domain, code and sentence. Where a table is used, the failure message names the row that
 * broke.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <system_error>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovProvider/ItemIdentity.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {
namespace {

using Id = FileProviderItemIdentifier;

// An identifier counts when the whole string is one signed decimal number that fits in 64 bits. A
// sign and leading zeros are accepted, so "+17" and "0017" both give 17. Spaces, exponents and hex
// make the result empty instead of a partial value such as 1 for "1e3", and one past INT64_MAX is
// refused, not clamped.
TEST(ItemIdentity, ReadsIdentifiersAsStrictDecimalIDs) {
  const ItemIdentity identity(5);
  const struct {
    Id identifier;
    std::optional<std::int64_t> id;
  } cases[] = {
      {Id("+17"), 17},
      {Id("0017"), 17},
      {Id("-0"), 0},
      {Id("4711"), 4711},
      {Id("-9223372036854775808"), INT64_MIN},
      {Id("9223372036854775807"), INT64_MAX},
      {Id("9223372036854775808"), std::nullopt},
      {Id(""), std::nullopt},
      {Id("+"), std::nullopt},
      {Id("-"), std::nullopt},
      {Id(" 12"), std::nullopt},
      {Id("12 "), std::nullopt},
      {Id("1e3"), std::nullopt},
      {Id("0x1F"), std::nullopt},
      {Id::rootContainer(), 5},
      {Id::workingSet(), 5},
      {Id::trashContainer(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(identity.trovID(c.identifier), c.id) << "'" << c.identifier.rawValue() << "'";
  // With root 0, a zero for the trash would be taken for the root itself, so the result has to
  // stay empty here too.
  EXPECT_EQ(ItemIdentity(0).trovID(Id::trashContainer()), std::nullopt);
}

// Several spellings lead to one id, but an id is written one way: "0017" reads as 17 and comes
// back as "17". With root 5, id 5 is written as the root container, though the string "5" can
// still be read.
TEST(ItemIdentity, NamesTheRootOnlyByTheRootContainer) {
  const ItemIdentity identity(5);
  EXPECT_EQ(identity.identifier(17), Id("17"));
  EXPECT_EQ(identity.identifier(*identity.trovID(Id("0017"))), Id("17"));
  EXPECT_EQ(identity.identifier(-3), Id("-3"));
  EXPECT_EQ(identity.identifier(5), Id::rootContainer());
  EXPECT_EQ(identity.trovID(Id("5")), 5);
}

// A name clash is told apart by the kind of error, not by its status: nameTaken gives -2005, while
// a plain 409 falls in with 408, 429 and 503 at -1004. 403 shares its code with the unauthorized
// and not-connected errors.
TEST(ProviderError, MapsServiceErrorsToFileProviderCodesWithTheirSentence) {
  using E = TrovAPIError;
  const std::string taken = "Something else is already at Jobs/a.txt.";
  const struct {
    TrovAPIError error;
    std::int64_t code;
  } cases[] = {
      {E::unauthorized(), -1000},
      {E::wrongChunkRoute(), -1004},
      {E::nameTaken(taken), -2005},
      {E::server(403), -1000},
      {E::server(404), -1005},
      {E::server(410), -1005},
      {E::server(413), -1003},
      {E::server(409, taken), -1004},
      {E::server(408), -1004},
      {E::server(429), -1004},
      {E::server(503), -1004},
      {E::transport("The network went away."), -1004},
      {E::badResponse("folders list"), -1004},
      {E::notConnected(), -1000},
      {E::uploadGone(), -1004},
  };
  for (const auto& c : cases) {
    const ProviderError mapped = providerError(std::make_exception_ptr(c.error));
    EXPECT_EQ(mapped.domain(), ProviderError::fileProviderDomain) << c.error.errorDescription();
    EXPECT_EQ(mapped.code(), c.code) << c.error.errorDescription();
    EXPECT_EQ(mapped.localizedDescription(), c.error.errorDescription());
  }
  EXPECT_EQ(providerError(std::make_exception_ptr(E::server(409, taken))).localizedDescription(),
            taken);
  // A service error without any sentence still tells the person something.
  EXPECT_EQ(providerError(std::make_exception_ptr(E::server(500, ""))).localizedDescription(),
            "Trov could not do that.");
}

// A cancellation has no description, so there is no sentence to show for it. Errors from elsewhere
// keep a domain of their own, and a ProviderError that was thrown as such comes out equal to
// itself instead of being wrapped a second time.
TEST(ProviderError, KeepsCancellationAndOtherErrorsAsTheyAre) {
  const ProviderError cancelled = providerError(std::make_exception_ptr(Cancelled()));
  EXPECT_EQ(cancelled, ProviderError(std::string(ProviderError::cocoaDomain), 3072));
  EXPECT_EQ(cancelled.localizedDescription(), std::nullopt);

  const auto fileError = providerError(
      std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "gone")));
  EXPECT_EQ(fileError.domain(), ProviderError::posixDomain);
  EXPECT_EQ(fileError.code(), ENOENT);

  const auto refusal = providerError(std::make_exception_ptr(TrovActions::Refusal::noJobBook()));
  EXPECT_EQ(refusal.domain(), "TrovProvider.TrovActions.Refusal");
  EXPECT_EQ(refusal.localizedDescription(), "This trov has no job book connected.");

  const auto expired = ProviderError::fileProvider(ProviderError::Code::syncAnchorExpired);
  EXPECT_EQ(providerError(std::make_exception_ptr(expired)), expired);
}

}  // namespace
}  // namespace trov
