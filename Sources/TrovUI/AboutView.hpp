#pragma once

#include <QWidget>
#include <functional>
#include <string>

namespace trov {

// The About box's content: the mark, the name, the version twice (as the
// other desktop's panel gives it) and the copyright, in the design
// system's look, with a button that closes it.
class AboutView : public QWidget {
  Q_OBJECT
 public:
  AboutView(const std::string& version, const std::string& copyright, std::function<void()> close,
            QWidget* parent = nullptr);

  // "Version 3.3 (3.3)".
  static std::string versionLine(const std::string& version);
};

}  // namespace trov
