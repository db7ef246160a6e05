/*
 * Reads, writes and deletes one text secret in the secret store, and moves it from an older
 * service name to the current one. Store statuses become either a TokenRead or a thrown Failure,
 * so a missing item stays distinct from one that cannot be read. The move is built from these same
 * calls, and nothing is cached between them.
 */
#include "TrovCore/Model/Keychain.hpp"

#include "Platform/Text.hpp"
#include "TrovCore/Model/AppIdentity.hpp"

namespace trov {

namespace {

std::string failureText(SecretStatus status) {
  if (auto message = SecretStore::message(status)) return *message;
  return "Keychain error " + std::to_string(status);
}

std::string serviceOr(const std::optional<std::string>& service) {
  return service ? *service : Keychain::service();
}

}  // namespace

Keychain::Failure::Failure(Status status)
    : std::runtime_error(failureText(status)), status_(status) {}

std::string Keychain::service() {
  return AppIdentity::bundleID();
}

Keychain::TokenRead Keychain::readToken(const std::optional<std::string>& service,
                                        std::string_view account) const {
  const auto copied = store_.copy(serviceOr(service), account);
  if (copied.status == secretStatus::itemNotFound) return TokenRead::missing();
  if (copied.status != secretStatus::success) return TokenRead::unreadable(copied.status);
  // Success without data, or with bytes that are not UTF-8, counts as unreadable, so callers do
  // not take it for a missing item.
  if (!copied.data || !isValidUtf8(*copied.data))
    return TokenRead::unreadable(secretStatus::decode);
  return TokenRead::found(*copied.data);
}

std::optional<std::string> Keychain::read(const std::optional<std::string>& service,
                                          std::string_view account) const {
  return readToken(service, account).token();
}

void Keychain::write(std::string_view token, const std::optional<std::string>& service,
                     std::string_view account) {
  const std::string name = serviceOr(service);
  // Only itemNotFound leads on to creating the item; any other failure is thrown without trying to
  // add.
  const Status updated = store_.update(name, account, token);
  if (updated == secretStatus::itemNotFound) {
    const Status added = store_.add(name, account, label, token);
    if (added != secretStatus::success) throw Failure(added);
    return;
  }
  if (updated != secretStatus::success) throw Failure(updated);
}

void Keychain::remove(const std::optional<std::string>& service, std::string_view account) {
  // Deleting what is not there, or failing to, changes nothing for callers.
  store_.remove(serviceOr(service), account);
}

bool Keychain::migrateFromLegacy() {
  if (!AppIdentity::isShipping()) return false;
  // An unreadable current item also stops the move, since writing could replace a token that is
  // still there.
  if (readToken().kind() != TokenRead::Kind::missing) return false;
  const auto legacy = readToken(std::string(AppIdentity::legacyKeychainService), account);
  if (!legacy.token()) return false;
  try {
    write(*legacy.token());
  } catch (const Failure&) {
    return false;  // the legacy item stays, so the move can be tried again
  }
  // Deleted only once the write has returned without throwing, so the token is not dropped before
  // its new copy is stored.
  remove(std::string(AppIdentity::legacyKeychainService), account);
  return true;
}

}  // namespace trov
