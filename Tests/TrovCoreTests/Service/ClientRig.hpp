/*
 * Drives an HTTPTrovAPI without a network: HTTPS requests go to a scripted fake session and office
 * node requests to a queue of scripted answers. A test queues its answers, adds a node to the
 * router if it wants that route, makes the call, then inspects nodeCalls, tokenAsks or the
 * session's script.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Support/FakeHttpSession.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov::test {

inline constexpr const char* kBase = "https://files.example.com/";

struct NodeCall {
  std::string method;
  LANRoute route;
  LANTransfer::Headers headers;
  std::optional<std::string> body;
};

// A client on a fake session, with an office node whose exchanges a test
// scripts.
struct Rig {
  std::shared_ptr<FakeHttpSession::Script> https = std::make_shared<FakeHttpSession::Script>();
  std::shared_ptr<LANRouter> router = std::make_shared<LANRouter>();
  ManualClock clock;
  std::optional<std::string> token = "tok";
  std::atomic<int> tokenAsks = 0;
  std::mutex nodeMutex;
  std::vector<NodeCall> nodeCalls;
  std::deque<std::function<LANTransfer::Response()>> nodeAnswers;
  // Declared last so that it is destroyed first: its callbacks reach the members above through
  // this.
  std::unique_ptr<HTTPTrovAPI> api;

  explicit Rig(std::string base = kBase, std::string via = "app") {
    HTTPTrovAPI::Options options;
    options.makeSession = FakeHttpSession::factory(https);
    options.clock = &clock;
    options.nodeRequest = [this](std::string_view method, const LANRoute& route,
                                 const LANTransfer::Headers& headers,
                                 const std::optional<std::string>& body, std::stop_token) {
      std::function<LANTransfer::Response()> next;
      {
        std::lock_guard guard(nodeMutex);
        // Recorded before the queue is looked at, so a call with no answer left still shows in
        // nodeCalls before it ends as a connect failure.
        nodeCalls.push_back({std::string(method), route, headers, body});
        if (nodeAnswers.empty()) throw LANTransfer::Failure::connect("no answer scripted");
        next = std::move(nodeAnswers.front());
        nodeAnswers.pop_front();
      }
      // Runs after the lock is released, so an answer that blocks does not hold up another call.
      return next();
    };
    api = std::make_unique<HTTPTrovAPI>(
        std::move(base),
        [this]() -> std::optional<std::string> {
          ++tokenAsks;
          return token;
        },
        router, std::move(via), std::move(options));
  }

  // An API node on the service's own domain.
  void addNode(const std::string& host = "node.files.example.com") {
    router->add(LANNode{"Office", host, "127.0.0.1", 8443, clock.now(), true});
  }
  void nodeAnswers200(std::string body = "{}") { nodeAnswer(200, std::move(body)); }
  void nodeAnswer(int status, std::string body) {
    nodeAnswers.push_back([status, body] { return LANTransfer::Response{status, {}, body}; });
  }
  void nodeFails(LANTransfer::Failure failure) {
    nodeAnswers.push_back([failure]() -> LANTransfer::Response { throw failure; });
  }
};

// The TrovAPIError a call throws.
template <class F>
TrovAPIError apiError(F&& call) {
  try {
    call();
  } catch (const TrovAPIError& e) {
    return e;
  }
  // ADD_FAILURE marks the test failed without leaving the function, which still has to return a
  // value. An exception of another type passes through to the caller.
  ADD_FAILURE() << "no TrovAPIError";
  return TrovAPIError::badResponse("none");
}

}  // namespace trov::test
