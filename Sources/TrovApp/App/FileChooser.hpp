#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trov {

// What the person is asked to choose: files and folders together, several
// at once.
struct FileChoice {
  std::string prompt;   // the confirming button
  std::string message;  // the sentence above the list
  bool operator==(const FileChoice&) const = default;
};

// The desktop's dialog for choosing files and folders.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows the dialog and answers on the main queue with what was chosen, in
  // the dialog's order; nothing when the person cancelled.
  virtual void choose(const FileChoice& choice,
                      std::function<void(std::vector<std::filesystem::path>)> chosen) = 0;
};

// Keeps each request until the test answers it.
class FakeFileChooser final : public FileChooser {
 public:
  void choose(const FileChoice& choice,
              std::function<void(std::vector<std::filesystem::path>)> chosen) override {
    asked.push_back(choice);
    waiting = std::move(chosen);
  }
  // Answers the last request; an empty list is a cancel.
  void answer(std::vector<std::filesystem::path> paths) {
    auto chosen = std::move(waiting);
    waiting = nullptr;
    if (chosen) chosen(std::move(paths));
  }

  std::vector<FileChoice> asked;
  std::function<void(std::vector<std::filesystem::path>)> waiting;
};

}  // namespace trov
