/*
 * Checks two mappings against tables: an HTTP status and body to a TrovAPIError, and a transport
 * error to a sentence for the user. Nothing is sent; the functions are called directly. The first
 * table compares whole errors, while the second passes status and body through the same
 * `serverErrorFor` and asks the result its yes/no questions, so a change to that mapping can fail
 * both. The rows do not depend on each other, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include "Platform/HttpSession.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

using namespace trov;

TEST(ServerErrorFor, ByStatusAndBodyShape) {
  using E = TrovAPIError;
  struct Case {
    int status;
    const char* body;
    TrovAPIError expected;
  };
  // The body is read as a whole: one field of the wrong type, such as "conflict":"yes", loses a
  // good "Busy." as well. A number too large for a double, 1e400, does the same. A null counts as
  // a field left out, and an empty error text stays distinct from none. The conflict flag matters
  // on 409 and not on 400; sign_out on a 401 fills in TROV-4100 when the body has no code.
  const Case cases[] = {
      {409, R"({"error":"A folder called Cut is there.","conflict":true})",
       E::nameTaken("A folder called Cut is there.")},
      {409, R"({"conflict":true})", E::nameTaken()},
      {409, R"({"error":"Busy.","conflict":false})", E::server(409, "Busy.")},
      {409, R"({"error":"Busy."})", E::server(409, "Busy.")},
      {409, "", E::server(409)},
      {409, R"({"error":"Busy.","conflict":"yes"})", E::server(409)},
      {400, R"({"error":"A folder called Cut is there.","conflict":true})",
       E::server(400, "A folder called Cut is there.")},
      {401, R"({"sign_out":true})", E::unauthorized(std::nullopt, "TROV-4100")},
      {401, R"({"sign_out":true,"code":"TROV-4012"})", E::unauthorized(std::nullopt, "TROV-4012")},
      {401, R"({"error":"Revoked.","sign_out":false})", E::unauthorized("Revoked.", std::nullopt)},
      {401, R"({"error":"Revoked.","code":"X","sign_out":null})", E::unauthorized("Revoked.", "X")},
      {401, "<html><body>401</body></html>", E::unauthorized()},
      {401, R"({"error":5,"sign_out":true})", E::unauthorized()},
      {401, "", E::unauthorized()},
      {503, "", E::server(503)},
      {500, R"({"error":42})", E::server(500)},
      {500, R"(["error"])", E::server(500)},
      {500, R"({"error":"Busy.","retry_after":1e400})", E::server(500)},
      {404, R"({"error":""})", E::server(404, "")},
      {0, "", E::server(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverErrorFor(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

TEST(ServerErrorFor, MappedErrorsAnswerThePredicates) {
  struct Case {
    int status;
    const char* body;
    bool signOut, nameTaken, gone, beginsAgain, retryable;
  };
  // 499 and 500 pin the edge where server failures become retryable; below it 408 and 429 are
  // retryable too. A 409 without the conflict flag answers no to everything, and `beginsAgain` is
  // false throughout.
  const Case cases[] = {
      {401, R"({"sign_out":true})", true, false, false, false, false},
      {409, R"({"conflict":true})", false, true, false, false, false},
      {409, "{}", false, false, false, false, false},
      {404, "", false, false, true, false, false},
      {410, "{}", false, false, true, false, false},
      {408, "", false, false, false, false, true},
      {429, "", false, false, false, false, true},
      {499, "", false, false, false, false, false},
      {500, "", false, false, false, false, true},
      {503, "", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const TrovAPIError e = serverErrorFor(c.status, c.body);
    EXPECT_EQ(e.isSignOut(), c.signOut);
    EXPECT_EQ(e.isNameTaken(), c.nameTaken);
    EXPECT_EQ(e.isGone(), c.gone);
    EXPECT_EQ(e.beginsAgain(), c.beginsAgain);
    EXPECT_EQ(e.isRetryable(), c.retryable);
  }
  EXPECT_EQ(serverErrorFor(503, "").errorDescription(), "The trov answered 503.");
}

TEST(DescribeURLError, FixedSentencesForWhatThePersonCanActOn) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {UrlErrorCode::notConnectedToInternet, "No network connection."},
      {UrlErrorCode::networkConnectionLost, "The connection dropped."},
      {UrlErrorCode::cannotConnectToHost, "Could not reach the trov."},
      {UrlErrorCode::cannotFindHost, "Could not reach the trov."},
      {UrlErrorCode::timedOut, "The connection timed out."},
      {UrlErrorCode::serverCertificateUntrusted, "The certificate is not trusted."},
  };
  for (const auto& c : cases) {
    // Every error is built with the certificate sentence as its own text, so the other rows pass
    // only if the sentence is picked by code.
    EXPECT_EQ(describeURLError(UrlError(c.code, "The certificate is not trusted.")), c.text)
        << c.code;
  }
  // An exception that is not a UrlError keeps its own text.
  EXPECT_EQ(describeURLError(std::runtime_error("Disk full.")), "Disk full.");
}
