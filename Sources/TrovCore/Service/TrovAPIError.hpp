#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace trov {

// The one error of every call to the service. Cancellation is never one of
// these: it stays `Cancelled`.
class TrovAPIError : public std::exception {
 public:
  enum class Kind {
    unauthorized,     // the service refused the device token
    wrongChunkRoute,  // the chunk went somewhere that takes no file bytes
    nameTaken,        // something of that name already exists
    server,           // any other refusal, with its HTTP status
    transport,        // the request did not complete
    badResponse,      // an answer the client cannot read
    notConnected,     // no device token: not signed in
    uploadGone,       // the service no longer knows the upload
  };

  static TrovAPIError unauthorized(std::optional<std::string> message = std::nullopt,
                                   std::optional<std::string> code = std::nullopt);
  static TrovAPIError wrongChunkRoute(std::optional<std::string> message = std::nullopt);
  static TrovAPIError nameTaken(std::optional<std::string> message = std::nullopt);
  static TrovAPIError server(int status, std::optional<std::string> message = std::nullopt);
  static TrovAPIError transport(std::string text);
  static TrovAPIError badResponse(std::string text);
  static TrovAPIError notConnected();
  static TrovAPIError uploadGone();

  Kind kind() const { return kind_; }
  // The case's text: the service's message (unauthorized, wrongChunkRoute,
  // nameTaken, server) or the text of transport and badResponse; absent for
  // the cases without one.
  const std::optional<std::string>& message() const { return message_; }
  // The service's refusal code (unauthorized only).
  const std::optional<std::string>& code() const { return code_; }
  // The HTTP status (server only; 0 otherwise).
  int status() const { return status_; }

  // The sentence for the person; never empty unless the service's own
  // message was empty.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool isSignOut() const;    // stop and treat the device as signed out
  bool isNameTaken() const;  // a create or rename met an existing name
  bool isGone() const;       // the item or upload no longer exists
  bool beginsAgain() const;  // the upload must be begun afresh
  bool isRetryable() const;  // the same request may succeed if sent again

  bool operator==(const TrovAPIError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && message_ == other.message_ &&
           code_ == other.code_;
  }

 private:
  TrovAPIError(Kind kind, std::optional<std::string> message, std::optional<std::string> code,
               int status);

  Kind kind_;
  std::optional<std::string> message_;
  std::optional<std::string> code_;
  int status_ = 0;
  std::string description_;
};

// The error for an answer whose status the caller does not take, read from
// its body ({"error", "code", "sign_out", "conflict"}, all optional; a body
// that does not decode as that counts as none). 409 with "conflict" true is
// nameTaken; 401 is unauthorized, "sign_out" alone giving the code
// "TROV-4100"; anything else is server with the status. Never fails.
TrovAPIError serverErrorFor(int status, std::string_view body);

// The short sentence for a failure to get any answer: fixed sentences for
// the URL-loading codes the person can act on, else the error's own text.
std::string describeURLError(const std::exception& error);
// Its sentences for a request sent whose answer never came: the trov may
// have carried it out.
inline constexpr const char* kConnectionDropped = "The connection dropped.";
inline constexpr const char* kConnectionTimedOut = "The connection timed out.";

// The error's own sentence: a service error's description, else its text.
std::string errorSentence(const std::exception_ptr& error);

}  // namespace trov
