#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Workspace.hpp"

namespace trov::test {

// Keeps what it was asked to open and reveal.
class FakeWorkspace final : public Workspace {
 public:
  void open(const std::string& urlOrPath) override { opened.push_back(urlOrPath); }
  void reveal(const std::filesystem::path& item) override { revealed.push_back(item); }
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
};

}  // namespace trov::test
