/*
 * Checks how a failing operation is repeated: which errors earn another try, how long the pauses
 * are and what ends the tries early. Script plays the operation and counts its runs, while
 * SkippingTime plays the sleeper and records the pauses asked for. Comparing both after
 * Patience::run shows where the chain of try, pause and next try stopped, without real waiting.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Cancelled.hpp"
#include "Support/SkippingTime.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovProvider/Patience.hpp"

namespace trov {
namespace {

using E = TrovAPIError;

// Runs an operation that fails with the given errors in turn, then answers 7.
struct Script {
  std::vector<std::exception_ptr> failures;
  // Counts failed and successful runs alike, and serves as the index of the next failure.
  int runs = 0;
  int operator()() {
    // The index moves on before the throw leaves this call, so the next run gets the next error.
    // With no failures left, or none given, the run answers.
    if (runs < static_cast<int>(failures.size())) std::rethrow_exception(failures[runs++]);
    ++runs;
    return 7;
  }
};

std::vector<std::exception_ptr> errors(std::initializer_list<E> list) {
  std::vector<std::exception_ptr> out;
  for (const auto& e : list) out.push_back(std::make_exception_ptr(e));
  return out;
}

// Statuses 408 and 429 and the tested ones from 500 up are worth a wait, and 499 marks the edge
// just below. Cancellation and errors that are not the service's own are final.
TEST(Patience, WorthWaitingOnlyForPassingFailures) {
  const struct {
    std::exception_ptr error;
    bool worth;
  } cases[] = {
      {std::make_exception_ptr(E::transport("x")), true},
      {std::make_exception_ptr(E::server(408)), true},
      {std::make_exception_ptr(E::server(429)), true},
      {std::make_exception_ptr(E::server(500)), true},
      {std::make_exception_ptr(E::server(503)), true},
      {std::make_exception_ptr(E::server(499)), false},
      {std::make_exception_ptr(E::server(404)), false},
      {std::make_exception_ptr(E::wrongChunkRoute()), false},
      {std::make_exception_ptr(E::uploadGone()), false},
      {std::make_exception_ptr(E::notConnected()), false},
      {std::make_exception_ptr(E::unauthorized()), false},
      {std::make_exception_ptr(E::nameTaken()), false},
      {std::make_exception_ptr(E::badResponse("x")), false},
      {std::make_exception_ptr(Cancelled()), false},
      {std::make_exception_ptr(std::runtime_error("disk")), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Patience::worthWaiting(cases[i].error), cases[i].worth) << "case " << i;
  // The argument is the number of the try that just failed: one second after the first, three
  // after the second.
  EXPECT_EQ(Patience::pause(1), 1.0);
  EXPECT_EQ(Patience::pause(2), 3.0);
}

// Three tries have two pauses between them, so the third failure is thrown without a further
// sleep. The caller sees the last error, "c", not the first.
TEST(Patience, TriesThreeTimesWithPausesOfOneAndThreeSeconds) {
  test::SkippingTime time;
  Script threeDown{errors({E::transport("a"), E::transport("b"), E::transport("c")})};
  try {
    Patience::run(threeDown, {}, time);
    FAIL() << "no error";
  } catch (const E& e) {
    EXPECT_EQ(e, E::transport("c"));
  }
  // This works because run calls the very object it was given; had it called a copy, the count
  // here would still be 0.
  EXPECT_EQ(threeDown.runs, 3);
  EXPECT_EQ(time.sleeps(), (std::vector<double>{1.0, 3.0}));

  test::SkippingTime again;
  Script busyOnce{errors({E::server(503)})};
  EXPECT_EQ(Patience::run(busyOnce, {}, again), 7);
  EXPECT_EQ(again.sleeps(), (std::vector<double>{1.0}));
}

// One run and an empty list of sleeps are both required, since even a pause of zero length would
// show up in that list.
TEST(Patience, FinalFailuresAreThrownAtOnce) {
  for (const auto& error : errors({E::server(404), E::server(499), E::wrongChunkRoute(),
                                   E::uploadGone(), E::notConnected()})) {
    test::SkippingTime time;
    Script script{{error}};
    EXPECT_THROW(Patience::run(script, {}, time), E);
    EXPECT_EQ(script.runs, 1);
    EXPECT_TRUE(time.sleeps().empty());
  }
  test::SkippingTime time;
  Script cancelled{{std::make_exception_ptr(Cancelled())}};
  EXPECT_THROW(Patience::run(cancelled, {}, time), Cancelled);
  EXPECT_EQ(cancelled.runs, 1);
}

TEST(Patience, AStopDuringAPauseEndsWithCancellation) {
  test::SkippingTime time;
  std::stop_source stop;
  // The stop arrives while the pause after "a" is under way. The second try is then not made, so
  // "b" stays unthrown and Cancelled takes the place of "a".
  time.onSleep([&] { stop.request_stop(); });
  Script script{errors({E::transport("a"), E::transport("b")})};
  EXPECT_THROW(Patience::run(script, stop.get_token(), time), Cancelled);
  EXPECT_EQ(script.runs, 1);
}

// A negative pause becomes zero, yet the sleeper is still called once, with 0.0, before the second
// try answers 7. Not-a-number gives zero as well. 1e300 seconds is far beyond a 64-bit count of
// ticks, so it has to be limited to something positive before it is converted.
TEST(Patience, OddPausesAreNoPause) {
  test::SkippingTime time;
  Script script{errors({E::transport("a")})};
  EXPECT_EQ(Patience::run(script, {}, time, [](int) { return -2.0; }), 7);
  EXPECT_EQ(time.sleeps(), (std::vector<double>{0.0}));
  EXPECT_EQ(Patience::pauseDuration(std::nan("")), Duration::zero());
  EXPECT_GT(Patience::pauseDuration(1e300), Duration::zero());
}

}  // namespace
}  // namespace trov
