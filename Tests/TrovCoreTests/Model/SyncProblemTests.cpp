/*
 * Checks how an error met during a sync becomes a state and a sentence for the user. A table pairs
 * errors with a path, a client name and the expected result; the loop throws each error, catches
 * it as std::exception and hands it to SyncProblem::from with an upload made from the path. Errors
 * that may pass by themselves leave the upload waiting, and those that need a person make it a
 * problem.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/HttpSession.hpp"
#include "TrovCore/Model/SyncProblem.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

using namespace trov;
using State = SyncOp::State;

TEST(SyncProblem, SentencesForEachError) {
  const std::string carryOn(SyncProblem::carryOn), offline(SyncProblem::offline);
  const std::string signIn = "Trov needs you to sign in again. Open Settings from Trov's panel.";
  const std::string moved =
      "Someone moved or binned this before your change arrived. Anything binned can be put back "
      "from the Bin.";
  const std::string badName =
      "Names can't end in a space or a full stop, or use some symbols. Rename it, then try again.";
  const std::string cannotTake = "Trov can't take this as it is. Rename it, then try again.";
  using E = TrovAPIError;
  struct Case {
    const char* what;
    // A pointer to the exception lets one table hold unrelated error types; rethrowing it brings
    // back the full type.
    std::exception_ptr error;
    // The sentence for a taken name uses just the direct parent: "Projects/2024/Plan.txt" gives
    // "2024", while "Plan.txt" has no parent and gives "this folder".
    std::string path;
    // This goes into the 403 and 413 sentences as it stands, without trimming, so " " leaves three
    // spaces in a row. An empty name makes the 413 sentence say "where you work".
    std::string client;
    State state;
    std::string reason;
  };
  // Taking the error by value with its exact type matters, since make_exception_ptr stores a copy
  // of the type it is given.
  auto ptr = [](auto e) { return std::make_exception_ptr(e); };
  // A timeout (-1001) waits with the general sentence, not the offline one. Among the statuses,
  // 409 and 500 wait and the others here are problems. The word "name" in the message is looked
  // for without regard to case, and it changes the sentence for 400 but not for 422. Transport
  // errors carry no code, so their text decides: "OFFLINE" and "Not connected" both give the
  // offline sentence.
  const Case cases[] = {
      {"offline", ptr(UrlError(-1009, "x")), "a", "Acme", State::waiting, offline},
      {"connection lost", ptr(UrlError(-1005, "x")), "a", "Acme", State::waiting, offline},
      {"roaming off", ptr(UrlError(-1018, "x")), "a", "Acme", State::waiting, offline},
      {"data not allowed", ptr(UrlError(-1020, "x")), "a", "Acme", State::waiting, offline},
      {"timed out", ptr(UrlError(-1001, "x")), "a", "Acme", State::waiting, carryOn},
      {"unauthorized", ptr(E::unauthorized()), "a", "Acme", State::problem, signIn},
      {"not connected", ptr(E::notConnected()), "a", "Acme", State::problem, signIn},
      {"name taken, one component", ptr(E::nameTaken()), "Plan.txt", "Acme", State::problem,
       "Something with this name is already in this folder. Rename one of them, then try again."},
      {"name taken in 2024", ptr(E::nameTaken("x")), "Projects/2024/Plan.txt", "Acme",
       State::problem,
       "Something with this name is already in 2024. Rename one of them, then try again."},
      {"403", ptr(E::server(403)), "a", "Acme", State::problem,
       "This folder is set to read-only for you. Ask an admin at Acme if it should change."},
      {"403, blank client", ptr(E::server(403)), "a", " ", State::problem,
       "This folder is set to read-only for you. Ask an admin at   if it should change."},
      {"404", ptr(E::server(404)), "a", "Acme", State::problem, moved},
      {"410", ptr(E::server(410, "gone")), "a", "Acme", State::problem, moved},
      {"409", ptr(E::server(409)), "a", "Acme", State::waiting, carryOn},
      {"413", ptr(E::server(413)), "a", "acme", State::problem,
       "Your trov is full. An admin at acme can make room or add space."},
      {"413, no client", ptr(E::server(413)), "a", "", State::problem,
       "Your trov is full. An admin where you work can make room or add space."},
      {"400 NAME", ptr(E::server(400, "Bad NAME")), "a", "", State::problem, badName},
      {"400 other", ptr(E::server(400, "bad")), "a", "", State::problem, cannotTake},
      {"400 no message", ptr(E::server(400)), "a", "", State::problem, cannotTake},
      {"422", ptr(E::server(422, "name")), "a", "", State::problem, cannotTake},
      {"500", ptr(E::server(500)), "a", "", State::waiting, carryOn},
      {"transport offline", ptr(E::transport("The Internet connection appears to be OFFLINE")), "a",
       "", State::waiting, offline},
      {"transport not connected", ptr(E::transport("Not connected")), "a", "", State::waiting,
       offline},
      {"transport other", ptr(E::transport("The connection timed out.")), "a", "", State::waiting,
       carryOn},
      {"wrong chunk route", ptr(E::wrongChunkRoute()), "a", "", State::waiting, carryOn},
      {"bad response", ptr(E::badResponse("x")), "a", "", State::waiting, carryOn},
      {"upload gone", ptr(E::uploadGone()), "a", "", State::waiting, carryOn},
      {"anything else", ptr(std::runtime_error("disk full")), "a", "", State::waiting, carryOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto op = SyncOp::make(SyncOp::Kind::upload, c.path, 1, Date{});
    try {
      // The handler below sees just the base class, so SyncProblem::from has to find the real type
      // itself. The runtime_error row shows that an error it does not know waits with the general
      // sentence.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(SyncProblem::from(e, op, c.client), (SyncProblem{c.state, c.reason}));
    }
  }
}
