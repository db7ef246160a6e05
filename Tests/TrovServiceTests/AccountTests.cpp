/*
 * Runs the account side of LocalTrovService over HTTP: signing in by code or by browser, revoking
 * a token, and recording requests. A client with an empty token starts each sign-in, and the token
 * it receives goes into a second client, whose whoami shows which account and device it stands
 * for. The tests also check that codes and finished sign-ins cannot be used again.
 */
#include <gtest/gtest.h>

#include "Platform/Clock.hpp"
#include "ServiceClient.hpp"

namespace trov::test {
namespace {

using nlohmann::json;

TEST(AccountTests, ACodeSignsInOneDeviceOnce) {
  LocalTrovService trov;
  ServiceClient anonymous(trov, "");
  std::string code = trov.issueSignInCode();
  EXPECT_EQ(code.size(), 8u);
  auto claim =
      anonymous.post("api/device/claim", json{{"code", code}, {"device_name", "Studio Mac"}});
  // Stops the test here on failure, since the lines below read fields that only a successful claim
  // has.
  ASSERT_EQ(claim.status, 200);
  auto claimed = claim.json();
  EXPECT_EQ(claimed["client_name"], "Example Films");
  EXPECT_EQ(claimed["email"], "sam@example.com");
  ServiceClient signedIn(trov, claimed["token"]);
  auto me = signedIn.get("api/whoami").json();
  EXPECT_EQ(me["device_name"], "Studio Mac");
  EXPECT_EQ(me["level"], 5);
  EXPECT_EQ(me["level_label"], "Admin");
  EXPECT_EQ(me["job_numbers"], true);
  EXPECT_TRUE(me["space"]["plan"].is_number_integer());
  // The same code with another device name: the first claim used it up.
  auto reused = anonymous.post("api/device/claim", json{{"code", code}, {"device_name", "Other"}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_TRUE(reused.json().contains("error"));
}

TEST(AccountTests, ABrowserSignInIsPolledUntilApproved) {
  // Declared before the service, which holds a pointer to it, so that it outlives the service.
  // Time moves only when the test advances it.
  ManualClock clock;
  LocalTrovService::Options options;
  options.clock = &clock;
  LocalTrovService trov(options);
  ServiceClient anonymous(trov, "");
  auto begun = anonymous.post("api/device/begin", json{{"device_name", "Edit Bay"}});
  ASSERT_EQ(begun.status, 201);
  std::string nonce = begun.json()["nonce"];
  std::string url = begun.json()["url"];
  // The base URL already ends in a slash, so none is added before "device/".
  EXPECT_EQ(url, trov.baseURL() + "device/" + nonce);
  EXPECT_EQ(begun.json()["expires_in"], 600.0);
  EXPECT_EQ(begun.json()["interval"], 1.0);
  EXPECT_EQ(anonymous.get("api/device/poll/" + nonce).json(), json({{"state", "pending"}}));
  // Sooner than the interval: slow down. A second later it answers again.
  clock.advance(std::chrono::milliseconds(999));
  auto hurried = anonymous.get("api/device/poll/" + nonce);
  EXPECT_EQ(hurried.status, 429);
  EXPECT_TRUE(hurried.json().contains("error"));
  // This makes exactly 1000 ms since the first poll. The next poll is answered, so the hurried one
  // at 999 ms did not start the wait again.
  clock.advance(std::chrono::milliseconds(1));

  EXPECT_EQ(anonymous.get(url).status, 200);  // the page the person sees
  // The account parameter picks who the device is signed in as, which is why the email and level
  // below differ from those of the sign-in by code.
  EXPECT_EQ(anonymous.post("device/" + nonce + "/approve?account=change").status, 200);
  auto connected = anonymous.get("api/device/poll/" + nonce).json();
  EXPECT_EQ(connected["state"], "connected");
  EXPECT_EQ(connected["device_name"], "Edit Bay");
  EXPECT_EQ(connected["client_name"], "Example Films");
  EXPECT_EQ(connected["email"], "kim@example.com");
  ServiceClient signedIn(trov, connected["token"]);
  EXPECT_EQ(signedIn.get("api/whoami").json()["level_label"], "Change");
  // The token is handed out once; afterwards the sign-in is unknown.
  EXPECT_EQ(anonymous.get("api/device/poll/" + nonce).status, 404);
  EXPECT_EQ(anonymous.get("api/device/poll/unknown").status, 404);
}

TEST(AccountTests, ARefusedSignInSaysSo) {
  LocalTrovService trov;
  ServiceClient anonymous(trov, "");
  std::string nonce =
      anonymous.post("api/device/begin", json{{"device_name", "X"}}).json()["nonce"];
  EXPECT_EQ(anonymous.post("device/" + nonce + "/refuse").status, 200);
  EXPECT_EQ(anonymous.get("api/device/poll/" + nonce).json()["state"], "refused");
  // A refusal is final: the same nonce can no longer be approved.
  EXPECT_EQ(anonymous.post("device/" + nonce + "/approve").status, 404);
}

TEST(AccountTests, RevokedAndMissingTokensAreRefused) {
  LocalTrovService trov;
  ServiceClient api(trov);
  ServiceClient anonymous(trov, "");
  auto missing = anonymous.get("api/whoami");
  EXPECT_EQ(missing.status, 401);
  // A request without a token gets a plain 401. Only the revoked token below is answered with
  // sign_out, so a client can tell a lost sign-in from one it never had.
  EXPECT_FALSE(missing.json().contains("sign_out"));
  EXPECT_EQ(api.post("control/revoke").status, 200);
  auto refused = api.get("api/whoami");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["code"], "TROV-4100");
  EXPECT_EQ(refused.json()["sign_out"], true);
}

TEST(AccountTests, RequestsAreRecordedWithTheTokenMasked) {
  LocalTrovService trov;
  ServiceClient api(trov);
  api.get("api/whoami");
  auto seen = trov.requests();
  // back() on an empty list is undefined, so the test must stop here if nothing was recorded.
  ASSERT_FALSE(seen.empty());
  auto auth = seen.back().header("authorization");
  ASSERT_TRUE(auth);
  // The header itself is kept, so a test can still see that a token was sent, but not its value.
  EXPECT_EQ(auth->find(trov.token()), std::string::npos);
  EXPECT_TRUE(auth->starts_with("Bearer <"));
}

}  // namespace
}  // namespace trov::test
