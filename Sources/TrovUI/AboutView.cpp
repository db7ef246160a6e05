/*
 * Lays out the box once, from top to bottom in one column of fixed width; nothing in it changes
 * afterwards. The view does not close itself: the button is handed the caller's `close`.
 */
#include "TrovUI/AboutView.hpp"

#include "TrovDesign/Palette.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"

namespace trov {

AboutView::AboutView(const std::string& version, const std::string& copyright,
                     std::function<void()> close, QWidget* parent)
    : QWidget(parent) {
  setFixedWidth(300);
  auto* box = column(0);
  box->setContentsMargins(28, 28, 28, 20);
  // Set before it is filled, so each widget added below becomes a child of this view and is
  // deleted with it.
  setLayout(box);
  box->addWidget(new TrovMark(Palette::moss(), Palette::lamp(), 64), 0, Qt::AlignHCenter);
  box->addSpacing(14);
  QFont title = Palette::heading(20, QFont::ExtraBold);
  title.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  box->addWidget(new TextLabel("Trov", title, Palette::ink(), Fit::end), 0, Qt::AlignHCenter);
  box->addSpacing(4);
  auto* line =
      new TextLabel(qs(versionLine(version)), Palette::body(12.5, QFont::Normal), Palette::soft());
  line->setAlignment(Qt::AlignHCenter);
  box->addWidget(line);
  if (!copyright.empty()) {
    box->addSpacing(10);
    auto* rights = new TextLabel(qs(copyright), Palette::body(11, QFont::Normal), Palette::soft());
    rights->setAlignment(Qt::AlignHCenter);
    box->addWidget(rights);
  }
  box->addSpacing(18);
  auto* done = actionButton("Close", SecondaryPill{.small = true}, std::move(close));
  box->addWidget(done, 0, Qt::AlignHCenter);
}

std::string AboutView::versionLine(const std::string& version) {
  return "Version " + version + " (" + version + ")";
}

}  // namespace trov
