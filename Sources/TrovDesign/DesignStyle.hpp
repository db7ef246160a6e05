#pragma once

#include <QFont>
#include <QPalette>
#include <QProxyStyle>

namespace trov {

// The application's style: the platform's own drawing, with the colours and
// type of the design system given to the widgets Qt draws itself (menus,
// time fields, scroll bars, the file dialogs, combo-box lists, tooltips).
// It only polishes: it sets those widgets' palette and font when they are
// first shown and never touches the application's palette, so the views
// that draw themselves look exactly as they do without it. A palette or
// font a view gave such a widget itself is kept.
class DesignStyle : public QProxyStyle {
  Q_OBJECT
 public:
  // Over the style Qt would use otherwise.
  DesignStyle();

  // What the polished widgets are given.
  static QPalette palette();
  static QFont font();
  static QFont tipFont();
  // Whether the style gives `widget` the design system's look.
  static bool dresses(const QWidget& widget);

  void polish(QWidget* widget) override;
  void unpolish(QWidget* widget) override;
  void polish(QApplication* application) override;
  void unpolish(QApplication* application) override;
  using QProxyStyle::polish;
  using QProxyStyle::unpolish;

 private:
  QPalette tipPalette_;
  QFont tipFontBefore_;
  bool tipsDressed_ = false;
};

}  // namespace trov
