#pragma once

#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include "Platform/Cancelled.hpp"
#include "Platform/Clock.hpp"
#include "TrovCore/Nodes/LANRoute.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Nodes/LANTransfer.hpp"

namespace trov {

// The one rule by which the client carries an exchange with the service
// (a request, a chunk, a download): through the office node of a route when
// there is one, else over HTTPS. When the node itself lets the exchange
// down it is penalised once and the whole exchange is carried again over
// HTTPS. Each way throws its failures as they arise; this only sorts them.
class NodeFirst {
 public:
  // Which failures of the node way are the node's.
  enum class Blame {
    // A LANTransfer::Failure (refused, dropped, garbled, a bad certificate);
    // anything else is the exchange's own and passes unchanged.
    nodeFailures,
    // Every failure but a cancellation (a download takes whatever went wrong
    // on the node's side to the HTTPS repeat).
    everyFailure,
  };

  NodeFirst(LANRouter& lan, const Clock& clock) : lan_(lan), clock_(clock) {}

  // `throughNode(route)` carries the exchange through the node;
  // `overHTTPS(nodeFailure)` over HTTPS, told the node's failure when this
  // is the repeat (null when no node was tried). A stop, or a node exchange
  // given up because of one, ends as Cancelled without a penalty.
  template <class ThroughNode, class OverHTTPS>
  auto carry(const std::optional<LANRoute>& route, Blame blame, ThroughNode&& throughNode,
             OverHTTPS&& overHTTPS, std::stop_token stop) const {
    std::exception_ptr nodeFailure;
    if (route) {
      try {
        return throughNode(*route);
      } catch (const LANTransfer::Failure& failure) {
        if (failure.kind() == LANTransfer::Failure::Kind::cancelled || stop.stop_requested())
          throw Cancelled();
        nodeFailure = std::current_exception();
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        if (blame == Blame::nodeFailures) throw;
        if (stop.stop_requested()) throw Cancelled();
        nodeFailure = std::current_exception();
      }
      lan_.markBad(route->host, clock_.now());
    }
    return overHTTPS(std::as_const(nodeFailure));
  }

 private:
  LANRouter& lan_;
  const Clock& clock_;
};

}  // namespace trov
