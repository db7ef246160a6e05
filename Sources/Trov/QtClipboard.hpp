#pragma once

#include "TrovApp/App/Clipboard.hpp"

namespace trov {

// The clipboard of the running application (Qt's).
class QtClipboard final : public Clipboard {
 public:
  bool setText(const std::string& text) override;
};

}  // namespace trov
