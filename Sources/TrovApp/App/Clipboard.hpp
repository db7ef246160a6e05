/*
 * An in-memory clipboard that keeps the last text set, so that it can be read back; `text` is
 * empty until the first call.
 */
#pragma once

#include <optional>
#include <string>

#include "Platform/Clipboard.hpp"

namespace trov {

class FakeClipboard final : public Clipboard {
 public:
  bool setText(const std::string& value) override {
    text = value;
    return true;
  }
  std::optional<std::string> text;
};

}  // namespace trov
