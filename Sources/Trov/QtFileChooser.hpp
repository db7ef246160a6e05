#pragma once

#include "TrovApp/App/FileChooser.hpp"

namespace trov {

// Qt's own file dialog (not the desktop's, which cannot take files and
// folders in one choice), letting the person pick both together.
class QtFileChooser final : public FileChooser {
 public:
  void choose(const FileChoice& choice,
              std::function<void(std::vector<std::filesystem::path>)> chosen) override;
};

}  // namespace trov
