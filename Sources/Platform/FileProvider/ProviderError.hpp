#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace trov {

// The error handed to the file manager's side through a completion or an
// observer: a domain, a code and, when there is one, the sentence for the
// person. Thrown as an exception by the code that makes it.
class ProviderError : public std::exception {
 public:
  static constexpr std::string_view fileProviderDomain = "NSFileProviderErrorDomain";
  static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";
  static constexpr std::string_view posixDomain = "NSPOSIXErrorDomain";

  // Codes of the file-provider domain.
  enum class Code : std::int64_t {
    notAuthenticated = -1000,
    syncAnchorExpired = -1002,  // also the expired page
    insufficientQuota = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    cannotSynchronize = -2005,
  };
  // Codes of the Cocoa domain.
  static constexpr std::int64_t fileWriteInvalidFileName = 514;
  static constexpr std::int64_t userCancelled = 3072;

  ProviderError(std::string domain, std::int64_t code,
                std::optional<std::string> localizedDescription = std::nullopt);

  // A file-provider error; without a sentence it carries no user info.
  static ProviderError fileProvider(Code code,
                                    std::optional<std::string> localizedDescription = std::nullopt);
  // The Cocoa cancellation, with no user info.
  static ProviderError cancelled();

  // Any failure as an error of this kind: a ProviderError stays itself; a
  // BridgedError keeps its own domain, code and sentence; a system or file
  // error becomes the POSIX domain with its errno; cancellation becomes the Cocoa
  // cancellation; anything else keeps its type's name as domain, code 1 and
  // its what() as sentence. A null pointer is treated as an unknown error.
  static ProviderError bridge(std::exception_ptr error);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  // The NSLocalizedDescriptionKey entry of the user info; absent when the
  // error carries no user info.
  const std::optional<std::string>& localizedDescription() const { return description_; }

  bool is(std::string_view domain, std::int64_t code) const {
    return domain_ == domain && code_ == code;
  }
  bool is(Code code) const { return is(fileProviderDomain, static_cast<std::int64_t>(code)); }
  bool isCancelled() const { return is(cocoaDomain, userCancelled); }

  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const ProviderError& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
  }

 private:
  std::string domain_;
  std::int64_t code_;
  std::optional<std::string> description_;
  std::string what_;
};

// Implemented by errors of the system's own that must cross into the file
// manager with a domain, code and sentence of their choosing (as a refusal
// of a custom action does).
class BridgedError {
 public:
  virtual ~BridgedError() = default;
  virtual std::string errorDomain() const = 0;
  virtual std::int64_t errorCode() const = 0;
  virtual std::optional<std::string> errorDescription() const = 0;
};

}  // namespace trov
