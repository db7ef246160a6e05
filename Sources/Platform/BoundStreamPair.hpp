#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

#include "Platform/HttpSession.hpp"

namespace trov {

// A pipe from a writer thread to an upload, with a bounded buffer: the
// writer fills the output side, the upload pulls the input side. Both sides
// may be used from different threads.
class BoundStreamPair final : public BodySource {
 public:
  explicit BoundStreamPair(std::size_t bufferSize);
  ~BoundStreamPair() override;

  // Output side.
  bool hasSpaceAvailable() const;
  // Waits until there is space, the reading side has gone, or `stop` fires.
  // True when there is space to write.
  bool waitForSpace(std::stop_token stop);
  // Takes as many bytes as fit, maybe none. -1 once the reading side has
  // finished (the request ended), so the writer should stop.
  std::ptrdiff_t write(std::span<const std::byte> bytes);
  // The end of the body. Bytes written before stay readable.
  void close();

  // Input side (the upload).
  void start(std::function<void()> wake) override;
  Pull pull(std::span<std::byte> into) override;
  void finish() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trov
