/*
 * Fixes the text of each kind of service error and the answers its predicates give, which callers
 * can use to choose between signing in, beginning an upload again and retrying. One table runs
 * through every predicate for every row, so a change to one rule shows up wherever it reaches. A
 * second test covers equality, which takes in the kind of error and its payload.
 */
#include <gtest/gtest.h>

#include "TrovCore/Service/TrovAPIError.hpp"

using namespace trov;

TEST(TrovAPIError, DescriptionsAndPredicates) {
  // The flags are given by position in the rows below, in the order declared here.
  struct Case {
    TrovAPIError error;
    std::string text;
    bool signOut, nameTaken, gone, beginsAgain, retryable;
  };
  using E = TrovAPIError;
  // A text that is passed in replaces the default, even when empty; the code given to unauthorized
  // does not show in the text. Among the statuses, 408, 429, 500 and 503 may be retried and 499
  // may not, while 404 and 410 count as gone. Beginning again and retrying are separate answers:
  // wrongChunkRoute gives yes to both, uploadGone only to the first.
  const Case cases[] = {
      {E::unauthorized(), "The trov no longer accepts this computer. Sign in again.", true, false,
       false, false, false},
      {E::unauthorized(std::nullopt, "TROV-4100"),
       "The trov no longer accepts this computer. Sign in again.", true, false, false, false,
       false},
      {E::unauthorized(""), "", true, false, false, false, false},
      {E::wrongChunkRoute(),
       "That part of the trov does not take file bytes; starting the upload again.", false, false,
       false, true, true},
      {E::wrongChunkRoute("not here"), "not here", false, false, false, true, true},
      {E::nameTaken(), "Something of that name is already there.", false, true, false, false,
       false},
      {E::server(503), "The trov answered 503.", false, false, false, false, true},
      {E::server(500), "The trov answered 500.", false, false, false, false, true},
      {E::server(499), "The trov answered 499.", false, false, false, false, false},
      {E::server(429), "The trov answered 429.", false, false, false, false, true},
      {E::server(408), "The trov answered 408.", false, false, false, false, true},
      {E::server(404), "The trov answered 404.", false, false, true, false, false},
      {E::server(410, "gone away"), "gone away", false, false, true, false, false},
      {E::server(404, "no such thing"), "no such thing", false, false, true, false, false},
      {E::transport("The connection dropped."), "The connection dropped.", false, false, false,
       false, true},
      {E::badResponse("whoami"), "Unexpected answer from the trov: whoami", false, false, false,
       false, false},
      {E::notConnected(),
       "Not connected to a trov. Connect with a code from Settings in the portal.", false, false,
       false, false, false},
      {E::uploadGone(), "The trov forgot this upload; starting it again.", false, false, true, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.errorDescription(), c.text);
    // what() must carry the same text, for code that catches a plain std::exception.
    EXPECT_STREQ(c.error.what(), c.text.c_str());
    EXPECT_EQ(c.error.isSignOut(), c.signOut);
    EXPECT_EQ(c.error.isNameTaken(), c.nameTaken);
    EXPECT_EQ(c.error.isGone(), c.gone);
    EXPECT_EQ(c.error.beginsAgain(), c.beginsAgain);
    EXPECT_EQ(c.error.isRetryable(), c.retryable);
  }
}

TEST(TrovAPIError, EqualityComparesCaseAndPayload) {
  using E = TrovAPIError;
  EXPECT_EQ(E::server(404), E::server(404));
  // No message and an empty message are different payloads, although both are without words.
  EXPECT_NE(E::server(404), E::server(404, ""));
  EXPECT_NE(E::server(404), E::server(410));
  EXPECT_NE(E::notConnected(), E::uploadGone());
  // The code takes part in equality even though the description leaves it out.
  EXPECT_NE(E::unauthorized("x", "a"), E::unauthorized("x", "b"));
  // The same payload under another kind of error is still a different error.
  EXPECT_NE(E::transport("x"), E::badResponse("x"));
  EXPECT_NE(E::nameTaken("x"), E::wrongChunkRoute("x"));
  EXPECT_EQ(E::unauthorized("x", "a"), E::unauthorized("x", "a"));
}
