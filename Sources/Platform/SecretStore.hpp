#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trov {

// A status as the keychain answers it: 0 for success, a negative number for
// each failure. The numbers are the ones the system's keychain uses, so
// logs and messages read the same everywhere.
using SecretStatus = std::int32_t;

namespace secretStatus {
inline constexpr SecretStatus success = 0;
inline constexpr SecretStatus io = -36;                // the store could not be read or written
inline constexpr SecretStatus param = -50;             // an argument was not valid
inline constexpr SecretStatus duplicateItem = -25299;  // add: the item exists
inline constexpr SecretStatus itemNotFound = -25300;   // no such item
inline constexpr SecretStatus interactionNotAllowed = -25308;  // the store is locked
inline constexpr SecretStatus decode = -26275;                 // the data could not be decoded
}  // namespace secretStatus

// The user's store of small secrets: generic-password items identified by
// (service, account), each with a label and data bytes.
class SecretStore {
 public:
  struct Copied {
    SecretStatus status = secretStatus::success;
    std::optional<std::string> data;  // present only on success
  };

  virtual ~SecretStore() = default;

  // The item's data, or itemNotFound, or another status.
  virtual Copied copy(std::string_view service, std::string_view account) = 0;
  // Replaces only the data of an existing item; itemNotFound when none.
  virtual SecretStatus update(std::string_view service, std::string_view account,
                              std::string_view data) = 0;
  // Creates an item; duplicateItem when one exists.
  virtual SecretStatus add(std::string_view service, std::string_view account,
                           std::string_view label, std::string_view data) = 0;
  virtual SecretStatus remove(std::string_view service, std::string_view account) = 0;

  // A sentence for a status, or nothing when the store has none.
  static std::optional<std::string> message(SecretStatus status);
};

// The store the programs use: every item in one file of mode 0600 inside a
// folder of mode 0700, replaced atomically under a lock file so that two
// processes never lose each other's change.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);
  // The folder under the user's data folder.
  static std::filesystem::path defaultFolder(const std::filesystem::path& dataHome);

  Copied copy(std::string_view service, std::string_view account) override;
  SecretStatus update(std::string_view service, std::string_view account,
                      std::string_view data) override;
  SecretStatus add(std::string_view service, std::string_view account, std::string_view label,
                   std::string_view data) override;
  SecretStatus remove(std::string_view service, std::string_view account) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lock_;
};

// An in-memory store for tests, which can be told to answer any status.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { copy, update, add, remove };

  Copied copy(std::string_view service, std::string_view account) override;
  SecretStatus update(std::string_view service, std::string_view account,
                      std::string_view data) override;
  SecretStatus add(std::string_view service, std::string_view account, std::string_view label,
                   std::string_view data) override;
  SecretStatus remove(std::string_view service, std::string_view account) override;

  // Puts an item in place (any bytes, not only text).
  void put(std::string_view service, std::string_view account, std::string_view data,
           std::string_view label = "");
  std::optional<std::string> data(std::string_view service, std::string_view account) const;
  std::optional<std::string> label(std::string_view service, std::string_view account) const;
  void setLabel(std::string_view service, std::string_view account, std::string_view label);

  // Makes every call of `op` answer `status` (success lifts it).
  void answer(Op op, SecretStatus status);
  // A locked store answers interactionNotAllowed to everything.
  void setLocked(bool locked);
  // How many calls reached the store, for checking what was not asked.
  int calls() const;

 private:
  struct Item {
    std::string label;
    std::string data;
  };
  using Key = std::pair<std::string, std::string>;
  std::optional<SecretStatus> forced(Op op) const;

  mutable std::mutex mutex_;
  std::map<Key, Item> items_;
  std::map<Op, SecretStatus> forced_;
  bool locked_ = false;
  int calls_ = 0;
};

}  // namespace trov
