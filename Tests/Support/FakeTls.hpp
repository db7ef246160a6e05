#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Cancelled.hpp"
#include "Platform/TlsStream.hpp"

namespace trov::test {

// A TLS connection that answers from a script and records what was sent:
// each read takes the next scripted chunk; reading past the script is a
// test failure (the code under test read more than it should).
class ScriptedTlsStream {
 public:
  explicit ScriptedTlsStream(std::vector<TlsStream::Chunk> script = {})
      : script_(script.begin(), script.end()) {}

  // The answer, cut into the chunks given, the last one ending the stream.
  static std::vector<TlsStream::Chunk> answer(std::vector<std::string> chunks, bool end = true) {
    std::vector<TlsStream::Chunk> out;
    for (auto& c : chunks) out.push_back({std::move(c), false});
    if (end) {
      if (out.empty()) out.push_back({});
      out.back().ended = true;
    }
    return out;
  }

  // Everything written, and each write on its own.
  std::string written() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits (up to a real-time hang guard) until `count` writes were made.
  bool waitForWrites(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return writes_.size() >= count; });
  }

  void write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (closed_) throw TlsError(TlsError::Kind::connect, "closed");
    writes_.emplace_back(bytes);
    changed_.notify_all();
  }
  TlsStream::Chunk read() {
    std::lock_guard lock(mutex_);
    if (script_.empty()) throw std::logic_error("read past the end of the script");
    auto chunk = std::move(script_.front());
    script_.pop_front();
    return chunk;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<TlsStream::Chunk> script_;
  std::vector<std::string> writes_;
  bool closed_ = false;
};

// The TlsStream face of a script, for code that takes a connection.
class ScriptedConnection final : public TlsStream {
 public:
  explicit ScriptedConnection(std::shared_ptr<ScriptedTlsStream> script)
      : script_(std::move(script)) {}
  void write(std::string_view bytes, std::stop_token stop) override {
    if (stop.stop_requested()) throw Cancelled();
    script_->write(bytes);
  }
  Chunk read(std::size_t, std::stop_token stop) override {
    if (stop.stop_requested()) throw Cancelled();
    return script_->read();
  }
  void close() override { script_->close(); }

 private:
  std::shared_ptr<ScriptedTlsStream> script_;
};

// Hands out scripted connections in turn and remembers where each went; a
// connect with no script left fails as an unreachable peer would.
class FakeTlsConnector final : public TlsConnector {
 public:
  std::shared_ptr<ScriptedTlsStream> expect(std::vector<TlsStream::Chunk> script) {
    auto stream = std::make_shared<ScriptedTlsStream>(std::move(script));
    std::lock_guard lock(mutex_);
    pending_.push_back(stream);
    return stream;
  }
  std::vector<TlsEndpoint> endpoints() const {
    std::lock_guard lock(mutex_);
    return endpoints_;
  }

  std::unique_ptr<TlsStream> connect(const TlsEndpoint& endpoint,
                                     std::stop_token stop) const override {
    if (stop.stop_requested()) throw Cancelled();
    std::lock_guard lock(mutex_);
    endpoints_.push_back(endpoint);
    if (pending_.empty()) throw TlsError(TlsError::Kind::connect, "Connection refused");
    auto next = pending_.front();
    pending_.pop_front();
    return std::make_unique<ScriptedConnection>(std::move(next));
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<std::shared_ptr<ScriptedTlsStream>> pending_;
  mutable std::vector<TlsEndpoint> endpoints_;
};

}  // namespace trov::test
