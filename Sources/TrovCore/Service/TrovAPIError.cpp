/*
 * Builds the errors of service calls and turns failures into sentences. Each factory fixes a kind
 * and passes the parts that kind carries to the private constructor, which composes the
 * description once, so what() can return a pointer into it without building text. The predicates
 * classify by kind and, for server, by status as well. serverErrorFor picks a factory from an HTTP
 * status and body, while describeURLError and errorSentence also take exceptions of other types.
 */
#include "TrovCore/Service/TrovAPIError.hpp"

#include <utility>

#include "Platform/HttpSession.hpp"
#include "Platform/Json.hpp"

namespace trov {

namespace {

// The status shows only for server without a message: 503 then gives "The trov answered 503." An
// empty message still counts as present, so it is kept and the sentence comes out empty.
std::string describe(TrovAPIError::Kind kind, const std::optional<std::string>& message,
                     int status) {
  using K = TrovAPIError::Kind;
  switch (kind) {
    case K::unauthorized:
      return message.value_or("The trov no longer accepts this computer. Sign in again.");
    case K::wrongChunkRoute:
      return message.value_or(
          "That part of the trov does not take file bytes; starting the upload again.");
    case K::nameTaken:
      return message.value_or("Something of that name is already there.");
    case K::server:
      return message ? *message : "The trov answered " + std::to_string(status) + ".";
    case K::transport:
      return message.value_or("");
    case K::badResponse:
      return "Unexpected answer from the trov: " + message.value_or("");
    case K::notConnected:
      return "Not connected to a trov. Connect with a code from Settings in the portal.";
    case K::uploadGone:
      return "The trov forgot this upload; starting it again.";
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return {};
}

}  // namespace

// The description is made from the members because the parameters have been moved from by then.
// This relies on kind_, message_ and status_ being declared before description_.
TrovAPIError::TrovAPIError(Kind kind, std::optional<std::string> message,
                           std::optional<std::string> code, int status)
    : kind_(kind),
      message_(std::move(message)),
      code_(std::move(code)),
      status_(status),
      description_(describe(kind_, message_, status_)) {}

TrovAPIError TrovAPIError::unauthorized(std::optional<std::string> message,
                                        std::optional<std::string> code) {
  return {Kind::unauthorized, std::move(message), std::move(code), 0};
}

TrovAPIError TrovAPIError::wrongChunkRoute(std::optional<std::string> message) {
  return {Kind::wrongChunkRoute, std::move(message), std::nullopt, 0};
}

TrovAPIError TrovAPIError::nameTaken(std::optional<std::string> message) {
  return {Kind::nameTaken, std::move(message), std::nullopt, 0};
}

TrovAPIError TrovAPIError::server(int status, std::optional<std::string> message) {
  return {Kind::server, std::move(message), std::nullopt, status};
}

TrovAPIError TrovAPIError::transport(std::string text) {
  return {Kind::transport, std::move(text), std::nullopt, 0};
}

TrovAPIError TrovAPIError::badResponse(std::string text) {
  return {Kind::badResponse, std::move(text), std::nullopt, 0};
}

TrovAPIError TrovAPIError::notConnected() {
  return {Kind::notConnected, std::nullopt, std::nullopt, 0};
}

TrovAPIError TrovAPIError::uploadGone() {
  return {Kind::uploadGone, std::nullopt, std::nullopt, 0};
}

bool TrovAPIError::isSignOut() const {
  return kind_ == Kind::unauthorized;
}

bool TrovAPIError::isNameTaken() const {
  return kind_ == Kind::nameTaken;
}

bool TrovAPIError::isGone() const {
  return kind_ == Kind::uploadGone || (kind_ == Kind::server && (status_ == 404 || status_ == 410));
}

// Differs from isGone: a server error with 404 counts as gone, yet does not begin the upload
// again.
bool TrovAPIError::beginsAgain() const {
  return kind_ == Kind::wrongChunkRoute || kind_ == Kind::uploadGone;
}

bool TrovAPIError::isRetryable() const {
  switch (kind_) {
    case Kind::wrongChunkRoute:
    case Kind::transport:
      return true;
    case Kind::server:
      // 500 and 503 may be retried, 400 and 404 may not; 429 (too many requests) and 408 (request
      // timeout) are the exceptions below 500.
      return status_ > 499 || status_ == 429 || status_ == 408;
    default:
      return false;
  }
}

namespace {

// The service's error body. Absent as a whole when it does not decode.
struct ErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<bool> signOut;
  std::optional<bool> conflict;
};

std::optional<ErrorBody> readErrorBody(std::string_view body) {
  try {
    const Json j = json::parse(body);
    return ErrorBody{json::optional<std::string>(j, "error"),
                     json::optional<std::string>(j, "code"), json::optional<bool>(j, "sign_out"),
                     json::optional<bool>(j, "conflict")};
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

TrovAPIError serverErrorFor(int status, std::string_view body) {
  const auto said = readErrorBody(body);
  if (status == 401) {
    if (!said) return TrovAPIError::unauthorized();
    auto code = said->code;
    if (!code && said->signOut.value_or(false)) code = "TROV-4100";
    return TrovAPIError::unauthorized(said->error, std::move(code));
  }
  // A 409 whose body is unreadable or lacks a true conflict falls through to server with status
  // 409, which is neither isNameTaken nor isRetryable.
  if (status == 409 && said && said->conflict.value_or(false)) {
    return TrovAPIError::nameTaken(said->error);
  }
  return TrovAPIError::server(status, said ? said->error : std::nullopt);
}

std::string describeURLError(const std::exception& error) {
  // An exception of another type, or a URL code without a case here, ends at the error's own text.
  if (const auto* url = dynamic_cast<const UrlError*>(&error)) {
    switch (url->code()) {
      case UrlErrorCode::notConnectedToInternet:
        return "No network connection.";
      case UrlErrorCode::networkConnectionLost:
        return kConnectionDropped;
      case UrlErrorCode::cannotConnectToHost:
      case UrlErrorCode::cannotFindHost:
        return "Could not reach the trov.";
      case UrlErrorCode::timedOut:
        return kConnectionTimedOut;
      default:
        break;
    }
  }
  return error.what();
}

std::string errorSentence(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to reach the exception behind the pointer. A null pointer throws
    // nothing and so gets the general sentence at the end, as does anything not derived from
    // std::exception.
    if (error) std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "The operation could not be completed.";
}

}  // namespace trov
