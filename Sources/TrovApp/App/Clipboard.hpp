#pragma once

#include <optional>
#include <string>

namespace trov {

// The desktop's clipboard; the running application owns it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces what the clipboard holds with plain text.
  virtual void setText(const std::string& text) = 0;
};

class FakeClipboard final : public Clipboard {
 public:
  void setText(const std::string& value) override { text = value; }
  std::optional<std::string> text;
};

}  // namespace trov
