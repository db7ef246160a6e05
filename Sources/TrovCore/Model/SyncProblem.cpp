/*
 * Chooses, from the type of a failed write's error, whether the operation waits or needs the
 * person, and the sentence that goes with it. Connection errors are told apart by code, service
 * errors by kind, and those of kind server further by HTTP status in fromServer. Whatever is not
 * recognised becomes waiting with the carryOn sentence, so the person is asked to act only in
 * cases singled out here.
 */
#include "TrovCore/Model/SyncProblem.hpp"

#include "Platform/HttpSession.hpp"
#include "Platform/UnicodeText.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

namespace {

using State = SyncOp::State;

SyncProblem waiting(std::string_view reason) {
  return {State::waiting, std::string(reason)};
}
SyncProblem problem(std::string reason) {
  return {State::problem, std::move(reason)};
}

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// adminPhrase must not be empty and must start with the article, because the 413 case overwrites
// its first letter to open a sentence.
SyncProblem fromServer(int status, const std::optional<std::string>& message,
                       const std::string& adminPhrase) {
  switch (status) {
    case 403:
      return problem("This folder is set to read-only for you. Ask " + adminPhrase +
                     " if it should change.");
    case 404:
    case 410:
      return problem(
          "Someone moved or binned this before your change arrived. Anything binned can be put "
          "back from the Bin.");
    case 409:
      return waiting(SyncProblem::carryOn);
    case 413: {
      std::string admin = adminPhrase;
      admin[0] = 'A';  // "an admin …" always begins with a lower-case a
      return problem("Your trov is full. " + admin + " can make room or add space.");
    }
    case 400:
      // A 400 whose message contains "name" in any letter case gets the advice on names; with no
      // message, or a different one, it is answered like a 422.
      if (message && contains(unicodeLowercased(*message), "name")) {
        return problem(
            "Names can't end in a space or a full stop, or use some symbols. Rename it, then try "
            "again.");
      }
      [[fallthrough]];
    case 422:
      return problem("Trov can't take this as it is. Rename it, then try again.");
    // Other statuses, a 500 for example, count as passing by themselves.
    default:
      return waiting(SyncProblem::carryOn);
  }
}

}  // namespace

SyncProblem SyncProblem::from(const std::exception& error, const SyncOp& op,
                              std::string_view client) {
  if (const auto* url = dynamic_cast<const UrlError*>(&error)) {
    switch (url->code()) {
      case -1020:  // data not allowed
      case -1018:  // international roaming off
      case UrlErrorCode::notConnectedToInternet:
      case UrlErrorCode::networkConnectionLost:
        return waiting(offline);
      default:
        return waiting(carryOn);
    }
  }
  const auto* api = dynamic_cast<const TrovAPIError*>(&error);
  if (!api) return waiting(carryOn);

  const std::string adminPhrase =
      client.empty() ? "an admin where you work" : "an admin at " + std::string(client);
  // For "Jobs/a.pdf" the sentence names Jobs; an item at the top of the trov has no folder name,
  // so it says "this folder" instead.
  const std::string folder = op.folderName();
  const std::string folderPhrase = folder.empty() ? "this folder" : folder;

  using Kind = TrovAPIError::Kind;
  switch (api->kind()) {
    case Kind::unauthorized:
    case Kind::notConnected:
      return problem("Trov needs you to sign in again. Open Settings from Trov's panel.");
    case Kind::nameTaken:
      return problem("Something with this name is already in " + folderPhrase +
                     ". Rename one of them, then try again.");
    case Kind::server:
      return fromServer(api->status(), api->message(), adminPhrase);
    case Kind::transport: {
      // A transport error is judged by its wording alone, lower-cased so that "Offline" matches
      // too; a missing message becomes empty text and ends as carryOn.
      const std::string text = unicodeLowercased(api->message().value_or(""));
      if (contains(text, "offline") || contains(text, "internet") ||
          contains(text, "not connected"))
        return waiting(offline);
      return waiting(carryOn);
    }
    case Kind::wrongChunkRoute:
    case Kind::badResponse:
    case Kind::uploadGone:
      return waiting(carryOn);
  }
  // Reached only if kind holds a value outside the cases above, each of which returns.
  return waiting(carryOn);
}

}  // namespace trov
