#pragma once

#include <filesystem>
#include <string>

#include "Platform/TaskGroup.hpp"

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
// for; a desktop without it just does nothing. Revealing asks the file
// manager on the session bus to show the item selected
// (org.freedesktop.FileManager1.ShowItems) and opens the item's folder when
// none answers; the question is asked off the calling thread. Main queue only.
class XdgWorkspace final : public Workspace {
 public:
  explicit XdgWorkspace(std::string opener = "xdg-open") : opener_(std::move(opener)) {}
  void open(const std::string& urlOrPath) override;
  void reveal(const std::filesystem::path& item) override;

 private:
  std::string opener_;
  TaskGroup workers_;
};

// The file:// URL of an absolute path, every byte outside the unreserved
// ones and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& path);

}  // namespace trov
