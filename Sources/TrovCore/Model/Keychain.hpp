#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/SecretStore.hpp"

namespace trov {

// The device token, kept as one generic-password item (service, account)
// in the user's secret store. Only the application uses it; the extensions
// take the token from the connection file.
class Keychain {
 public:
  using Status = SecretStatus;

  // The outcome of reading the token.
  class TokenRead {
   public:
    enum class Kind { found, unreadable, missing };

    // The item exists and its data is UTF-8 text (possibly empty).
    static TokenRead found(std::string token) { return {Kind::found, std::move(token), 0}; }
    // The item exists or may exist but its data is not available as text.
    static TokenRead unreadable(Status status) { return {Kind::unreadable, {}, status}; }
    // There is no such item.
    static TokenRead missing() { return {Kind::missing, {}, 0}; }

    Kind kind() const { return kind_; }
    // The text of `found`; absent for the other cases.
    std::optional<std::string> token() const {
      return kind_ == Kind::found ? std::optional<std::string>(text_) : std::nullopt;
    }
    bool isUnreadable() const { return kind_ == Kind::unreadable; }
    // The store's status of `unreadable`; 0 for the other cases.
    Status status() const { return status_; }

    bool operator==(const TokenRead&) const = default;

   private:
    TokenRead(Kind kind, std::string text, Status status)
        : kind_(kind), text_(std::move(text)), status_(status) {}
    Kind kind_;
    std::string text_;
    Status status_;
  };

  // A failed write, with the status of the step that failed.
  class Failure : public std::runtime_error {
   public:
    explicit Failure(Status status);
    Status status() const { return status_; }

   private:
    Status status_;
  };

  static constexpr std::string_view account = "device-token";
  static constexpr std::string_view label = "Trov device token";

  // Every value is worked out afresh on each call: the service from the
  // running build's identity, the item from the store.
  explicit Keychain(SecretStore& store) : store_(store) {}

  // The default service: the running build's bundle identifier.
  static std::string service();

  // An absent service always means `service()`.
  TokenRead readToken(const std::optional<std::string>& service = std::nullopt,
                      std::string_view account = Keychain::account) const;
  // The found text; absent when unreadable or missing alike.
  std::optional<std::string> read(const std::optional<std::string>& service = std::nullopt,
                                  std::string_view account = Keychain::account) const;
  // Replaces the item's data (its label stays), or creates the item with the
  // label. Throws Failure with the status of the step that failed.
  void write(std::string_view token, const std::optional<std::string>& service = std::nullopt,
             std::string_view account = Keychain::account);
  // Deletes the item; every status is ignored, a missing item's too.
  void remove(const std::optional<std::string>& service = std::nullopt,
              std::string_view account = Keychain::account);
  // Moves the token once from the service earlier builds used, in the
  // shipping build only; true when it moved one.
  bool migrateFromLegacy();

 private:
  SecretStore& store_;
};

}  // namespace trov
