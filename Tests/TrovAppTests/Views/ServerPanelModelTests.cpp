/*
 * Checks how the last server check, the source of the address and the nodes nearby turn into the
 * headline, dot and lines of the panel. shape() takes them all as arguments, so the tests need
 * neither a network nor an app model. answered() builds the checks by hand, and a test changes one
 * input while the others keep plain values.
 */
#include <gtest/gtest.h>

#include "TrovApp/Views/ServerPanelModel.hpp"

using namespace trov;

namespace {

const std::string address = "https://trov.example.org/api";

// A nullopt leaves that part of the check empty, so the two arguments can give an answer, a
// problem, both or neither. The time is 42 ms in each of them.
ServerCheck answered(std::optional<std::string> email, std::optional<std::string> problem) {
  ServerCheck check{.ms = 42, .problem = std::move(problem)};
  if (email) {
    WhoAmI who;
    who.email = *email;
    check.who = who;
  }
  return check;
}

}  // namespace

TEST(ServerPanelModel, ThreeShapesFollowTheLastCheck) {
  // No check has come back yet: nullopt is a state of its own, not a failure.
  const auto none = ServerPanelModel::shape(std::nullopt, ServerSource::builtIn, {}, address);
  EXPECT_EQ(none.headline, "Checking");
  EXPECT_EQ(none.dot, Tone::straw);
  EXPECT_EQ(none.detail, std::nullopt);

  const auto good = ServerPanelModel::shape(answered("ann@example.org", std::nullopt),
                                            ServerSource::builtIn, {}, address);
  EXPECT_EQ(good.headline, "Connected");
  EXPECT_EQ(good.dot, Tone::moss);
  EXPECT_EQ(good.detail, "ann@example.org \u00B7 42 ms");

  // This check also took 42 ms, but without an email there is no detail line at all, not a line
  // with the time alone.
  const auto bare = ServerPanelModel::shape(answered(std::nullopt, std::nullopt),
                                            ServerSource::builtIn, {}, address);
  EXPECT_EQ(bare.headline, "Connected");
  EXPECT_EQ(bare.detail, std::nullopt);

  // A problem wins even with an answer beside it.
  const auto bad = ServerPanelModel::shape(answered("ann@example.org", "The trov did not answer."),
                                           ServerSource::builtIn, {}, address);
  EXPECT_EQ(bad.headline, "Cannot reach the trov");
  EXPECT_EQ(bad.dot, Tone::rust);
  EXPECT_EQ(bad.detail, "The trov did not answer.");
  EXPECT_EQ(bad.detailTone, Tone::rust);
}

// Signed out, the check sends nothing: the block says so, and nothing of
// whether the trov answers.
TEST(ServerPanelModel, ACheckThatAskedNothingSaysNotSignedIn) {
  // A check with a problem would normally read as a trov that cannot be reached. Clearing asked
  // changes the headline and turns the detail from rust to soft, while the dot stays rust.
  ServerCheck unasked = answered(std::nullopt, "Not connected to a trov.");
  unasked.asked = false;
  const auto shape = ServerPanelModel::shape(unasked, ServerSource::builtIn, {}, address);
  EXPECT_EQ(shape.headline, "Not signed in");
  EXPECT_EQ(shape.dot, Tone::rust);
  EXPECT_EQ(shape.detail, "Not connected to a trov.");
  EXPECT_EQ(shape.detailTone, Tone::soft);
}

TEST(ServerPanelModel, SourceNodeAndHostLines) {
  EXPECT_EQ(ServerPanelModel::shape(std::nullopt, ServerSource::builtIn, {}, address).source,
            std::nullopt);
  EXPECT_EQ(ServerPanelModel::shape(std::nullopt, ServerSource::argument, {}, address).source,
            "Address from --server");
  EXPECT_EQ(ServerPanelModel::shape(std::nullopt, ServerSource::environment, {}, address).source,
            "Address from TROV_SERVER");

  // With two nodes found, the line names just the first of the list.
  std::vector<LANNode> nodes(2);
  nodes[0].name = "Office";
  nodes[1].name = "Basement";
  EXPECT_EQ(ServerPanelModel::shape(std::nullopt, ServerSource::builtIn, nodes, address).node,
            "On the same network as Office");
  EXPECT_EQ(ServerPanelModel::shape(std::nullopt, ServerSource::builtIn, {}, address).node,
            std::nullopt);

  // The scheme and the path "/api" are both dropped. Text that does not read as an address with a
  // scheme comes back unchanged, so the line is not left blank.
  EXPECT_EQ(ServerPanelModel::host(address), "trov.example.org");
  EXPECT_EQ(ServerPanelModel::host("trov.example.org"), "trov.example.org");  // no scheme: whole
  EXPECT_EQ(ServerPanelModel::host("not an address"), "not an address");
}
