#include "TrovCore/Model/Keychain.hpp"

namespace trov {

namespace {
std::string failureText(SecretStatus status) {
  if (auto message = SecretStore::message(status)) return *message;
  return "Keychain error " + std::to_string(status);
}
}  // namespace

Keychain::Failure::Failure(Status status)
    : std::runtime_error(failureText(status)), status_(status) {}

}  // namespace trov
