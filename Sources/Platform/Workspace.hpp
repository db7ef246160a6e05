#pragma once

#include <filesystem>
#include <string>

namespace trov {

// Hands files and addresses to the desktop: the person's default
// application for a file or URL, and the file manager for a place.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a URL or a file with its default application.
  virtual void open(const std::string& urlOrPath) = 0;
  // Shows the folder that holds the item in the file manager.
  virtual void reveal(const std::filesystem::path& item) = 0;
};

// xdg-open, started with an argument vector (never a shell) and not waited
// for; a desktop without it just does nothing.
class XdgWorkspace final : public Workspace {
 public:
  void open(const std::string& urlOrPath) override;
  void reveal(const std::filesystem::path& item) override;
};

}  // namespace trov
