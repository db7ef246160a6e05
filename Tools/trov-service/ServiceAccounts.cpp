// Devices, sign-in codes, browser sign-ins and who a device is. Tokens,
// codes and sign-in nonces are kept only as SHA-256 hashes: the database
// never holds anything that lets a device in.

#include <openssl/rand.h>

#include "Database.hpp"
#include "ServiceStore.hpp"
#include "StoreInternals.hpp"

namespace trov::service {

using namespace detail;

namespace {

// A code can be claimed for an hour, a browser sign-in decided for ten minutes. Both are added to
// now() when the row is written, so a change here does not touch rows already stored.
constexpr double kCodeSeconds = 3600;
constexpr double kSignInSeconds = 600;

}  // namespace

const std::vector<Account>& sampleAccounts() {
  // Built once, on the first call, and kept until the program ends, which is why sampleAccount can
  // return a reference into it.
  static const std::vector<Account> accounts = {
      {"admin", "sam@example.com", level::admin, "Admin", true},
      {"change", "kim@example.com", level::change, "Change", false},
      {"download", "lee@example.com", level::download, "Download", true},
      {"view", "ray@example.com", 1, "View", false},
  };
  return accounts;
}

const Account& sampleAccount(std::string_view name) {
  for (const auto& account : sampleAccounts())
    if (account.name == name) return account;
  // Throwing rather than returning nothing lets other methods call this just to check a name.
  throw std::invalid_argument("There is no sample account \"" + std::string(name) +
                              "\"; there are admin, change, download and view.");
}

std::string ServiceStore::issueCode(const std::string& account) {
  // The result is dropped on purpose: the call throws for an unknown account before a code is made
  // or stored.
  sampleAccount(account);
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::vector<unsigned char> random(8);
  if (RAND_bytes(random.data(), 8) != 1) throw std::runtime_error("no random bytes");
  std::string code;
  // The alphabet has 32 characters and 256 is a multiple of 32, so each is equally likely; a byte
  // of 37 gives 37 % 32 = 5, an F. With another alphabet size the remainder would favour the first
  // characters.
  for (unsigned char r : random) code.push_back(alphabet[r % 32]);
  db_->write([&](Connection& c) {
    c.run("INSERT OR REPLACE INTO codes(code_hash, account, expires_at) VALUES (?1, ?2, ?3)",
          sha256Hex(code), account, now() + kCodeSeconds);
  });
  return code;
}

namespace {

// 24 random bytes make 192 bits. Without random bytes it throws, so no caller goes on with a weak
// token.
std::string newToken() {
  std::vector<unsigned char> random(24);
  if (RAND_bytes(random.data(), 24) != 1) throw std::runtime_error("no random bytes");
  return "trov_" + hex(random.data(), random.size());
}

// Takes the caller's open connection rather than starting a write, so claim and poll can add the
// device in the same write that removes the code or sign-in.
void addDevice(Connection& c, const std::string& token, const std::string& deviceName,
               const std::string& account) {
  c.run("INSERT INTO devices(token_hash, device_name, account) VALUES (?1, ?2, ?3)",
        sha256Hex(token), deviceName, account);
}

}  // namespace

std::string ServiceStore::issueToken(const std::string& deviceName, const std::string& account) {
  sampleAccount(account);
  std::string token = newToken();
  db_->write([&](Connection& c) { addDevice(c, token, deviceName, account); });
  // The one time the token is handed over; just its hash was stored, so a lost token cannot be
  // looked up again.
  return token;
}

// The token is hashed and looked up by that hash, which the Device then carries in its place. A
// revoked device looks the same as an unknown one: nothing comes back.
std::optional<Device> ServiceStore::deviceForToken(const std::string& token) const {
  std::string hash = sha256Hex(token);
  return db_->read([&](Connection& c) -> std::optional<Device> {
    auto row = c.query(
        "SELECT device_name, account FROM devices WHERE token_hash = ?1 AND revoked = 0", hash);
    if (!row.step()) return std::nullopt;
    return Device{hash, row.text(0), false, row.text(1)};
  });
}

// The rows stay and are only marked; deviceForToken skips them from then on. Devices added later
// are not affected.
void ServiceStore::revokeAll() {
  db_->write([](Connection& c) { c.run("UPDATE devices SET revoked = 1"); });
}

Json ServiceStore::claim(const std::string& code, const std::string& deviceName) {
  std::string token = newToken();
  // The check, the removal of the code and the new device share one write, and the check throws
  // before anything has changed.
  std::string account = db_->write([&](Connection& c) {
    std::string hash = sha256Hex(code);
    auto row = c.query("SELECT account, expires_at FROM codes WHERE code_hash = ?1", hash);
    // An unknown code and an expired one get the same answer. The row must be stepped before its
    // columns are read, so the order of the two tests matters.
    if (!row.step() || row.real(1) < now())
      throw ServiceError(400, "That code is not valid. Get a new one from the portal.");
    std::string account = row.text(0);
    c.run("DELETE FROM codes WHERE code_hash = ?1", hash);  // a code signs in one device only
    addDevice(c, token, deviceName, account);
    return account;
  });
  if (options_.note) options_.note("signed in \"" + deviceName + "\" with a code");
  return {{"token", token}, {"client_name", kClientName}, {"email", sampleAccount(account).email}};
}

Json ServiceStore::beginSignIn(const std::string& deviceName, const std::string& approveBase) {
  std::string nonce = newHexId(16);
  // approveBase must end in a slash, because "device/" is joined straight onto it.
  std::string url = approveBase + "device/" + nonce;
  // The row starts with the account 'admin' only to fill the column; decideSignIn writes the
  // chosen one before poll can hand out a token.
  db_->write([&](Connection& c) {
    c.run(
        "INSERT INTO sign_ins(nonce_hash, device_name, state, account, expires_at) "
        "VALUES (?1, ?2, 'pending', 'admin', ?3)",
        sha256Hex(nonce), deviceName, now() + kSignInSeconds);
  });
  if (options_.note) options_.note("browser sign-in for \"" + deviceName + "\": open " + url);
  return {{"nonce", nonce},
          {"url", url},
          {"expires_in", kSignInSeconds},
          {"interval", std::chrono::duration<double>(options_.pollInterval).count()}};
}

// The token of an approved sign-in is made by the poll that collects it, so
// it never waits anywhere in the clear.
Json ServiceStore::poll(const std::string& nonce) {
  std::string hash = sha256Hex(nonce);
  MonoTime asked = clock_.monotonicNow();
  {
    // The lock covers just the look at lastPoll_ and is let go before the database is used, so a
    // slow write does not hold up other polls.
    std::lock_guard lock(pollsMutex_);
    auto last = lastPoll_.find(hash);
    // A poll refused here does not count as the last one: with an interval of one second, polls at
    // 0, 0.5 and 1.0 seconds give an answer, a 429 and an answer.
    if (last != lastPoll_.end() && asked - last->second < options_.pollInterval)
      throw ServiceError(429, "Slow down: ask about this sign-in at most once a second.");
  }
  Json answer = db_->write([&](Connection& c) {
    auto row = c.query(
        "SELECT device_name, state, account, expires_at FROM sign_ins WHERE nonce_hash = ?1", hash);
    if (!row.step()) throw ServiceError(404, "No such sign-in.");
    std::string deviceName = row.text(0), state = row.text(1), account = row.text(2);
    double expiresAt = row.real(3);
    // Looked at before the expiry, so a sign-in approved in time can still be collected by a poll
    // that comes late.
    if (state == "approved") {
      std::string token = newToken();
      addDevice(c, token, deviceName, account);
      c.run("DELETE FROM sign_ins WHERE nonce_hash = ?1", hash);  // handed out once
      return Json{{"state", "connected"},
                  {"token", token},
                  {"client_name", kClientName},
                  {"client", kClientName},
                  {"email", sampleAccount(account).email},
                  {"device_name", deviceName}};
    }
    if (expiresAt < now()) throw ServiceError(410, "This sign-in has expired.");
    // Reached while the sign-in is pending, or once it was refused, so the device learns of a
    // refusal from the state and not from an error.
    return Json{{"state", state}};
  });
  std::lock_guard lock(pollsMutex_);
  // A collected sign-in has no row left, so its entry goes too. When the write above throws, this
  // is not reached and the map stays as it was.
  if (answer["state"] == "connected")
    lastPoll_.erase(hash);
  else
    lastPoll_[hash] = asked;
  return answer;
}

bool ServiceStore::decideSignIn(const std::string& nonce, bool approve,
                                const std::string& account) {
  sampleAccount(account);
  return db_->write([&](Connection& c) {
    std::string hash = sha256Hex(nonce);
    auto row = c.query("SELECT state, expires_at FROM sign_ins WHERE nonce_hash = ?1", hash);
    // Only a pending sign-in within its time can be decided, so the first decision stands: a
    // second call, even with the same answer, returns false.
    if (!row.step() || row.text(0) != "pending" || row.real(1) < now()) return false;
    // The account is stored for a refusal as well, but poll uses it only when the state is
    // approved.
    c.run("UPDATE sign_ins SET state = ?1, account = ?2 WHERE nonce_hash = ?3",
          approve ? "approved" : "refused", account, hash);
    return true;
  });
}

// Looks at neither state nor expiry, so a name here does not mean the sign-in can still be
// decided. Once the token is collected the row is gone and nothing comes back.
std::optional<std::string> ServiceStore::signInDevice(const std::string& nonce) const {
  return db_->read([&](Connection& c) -> std::optional<std::string> {
    auto row = c.query("SELECT device_name FROM sign_ins WHERE nonce_hash = ?1", sha256Hex(nonce));
    if (!row.step()) return std::nullopt;
    return row.text(0);
  });
}

Json ServiceStore::whoami(const Device& device) const {
  // Throws if the device's stored account is no longer among the sample accounts.
  const Account& a = sampleAccount(device.account);
  std::int64_t used = db_->read([&](Connection& c) { return usedBytes(c); });
  return {{"email", a.email},
          {"client", kClientName},
          {"level", a.level},
          {"level_label", a.levelLabel},
          {"device_name", device.deviceName},
          {"job_numbers", a.jobNumbers},
          {"space", {{"used", used}, {"plan", options_.quota}}}};
}

}  // namespace trov::service
