#include "TrovDesign/DesignStyle.hpp"

#include <QApplication>
#include <QToolTip>
#include <QWidget>

#include "TrovDesign/Palette.hpp"

namespace trov {

namespace {

// Marks what polish set, so that unpolish takes back only that.
constexpr char dressedPalette[] = "trovDressedPalette";
constexpr char dressedFont[] = "trovDressedFont";

// Qt's own widgets that draw from the palette rather than from Palette.
constexpr const char* dressedClasses[] = {
    "QMenu",
    "QMenuBar",
    "QAbstractSpinBox",  // the time fields
    "QScrollBar",
    "QFileDialog",
    // A combo box's list and its view: the view's items are drawn as menu
    // items, from the view's own palette over the application's menu palette.
    "QComboBoxPrivateContainer",
    "QComboBoxListView",
};

}  // namespace

DesignStyle::DesignStyle() = default;

QPalette DesignStyle::palette() {
  // Buttons and window in the ground; the rest of the derived shades
  // (light, mid, dark) follow from it.
  QPalette colors(Palette::ground(), Palette::ground());
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool off = group == QPalette::Disabled;
    const QColor ink =
        off ? Palette::faded(Palette::ink(), Palette::disabledOpacity) : Palette::ink();
    colors.setColor(group, QPalette::WindowText, ink);
    colors.setColor(group, QPalette::Text, ink);
    colors.setColor(group, QPalette::ButtonText, ink);
    colors.setColor(group, QPalette::Base, Palette::surface());
    colors.setColor(group, QPalette::AlternateBase, Palette::ground());
    colors.setColor(group, QPalette::Highlight, off ? Palette::neutral() : Palette::moss());
    colors.setColor(group, QPalette::HighlightedText, off ? ink : Palette::surface());
    colors.setColor(group, QPalette::PlaceholderText, Palette::soft());
    colors.setColor(group, QPalette::Link, Palette::moss());
    colors.setColor(group, QPalette::LinkVisited, Palette::mossText());
    colors.setColor(group, QPalette::ToolTipBase, Palette::surface());
    colors.setColor(group, QPalette::ToolTipText, Palette::ink());
  }
  return colors;
}

QFont DesignStyle::font() {
  return Palette::body(13, QFont::Normal);
}

QFont DesignStyle::tipFont() {
  return Palette::body(12, QFont::Normal);
}

bool DesignStyle::dresses(const QWidget& widget) {
  for (const char* name : dressedClasses)
    if (widget.inherits(name)) return true;
  return false;
}

void DesignStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  if (!widget || !dresses(*widget)) return;
  if (!widget->testAttribute(Qt::WA_SetPalette)) {
    widget->setPalette(palette());
    widget->setProperty(dressedPalette, true);
  }
  if (!widget->testAttribute(Qt::WA_SetFont)) {
    widget->setFont(font());
    widget->setProperty(dressedFont, true);
  }
}

void DesignStyle::unpolish(QWidget* widget) {
  if (widget && widget->property(dressedPalette).toBool()) {
    widget->setPalette(QPalette());
    widget->setAttribute(Qt::WA_SetPalette, false);
    widget->setProperty(dressedPalette, {});
  }
  if (widget && widget->property(dressedFont).toBool()) {
    widget->setFont(QFont());
    widget->setAttribute(Qt::WA_SetFont, false);
    widget->setProperty(dressedFont, {});
  }
  QProxyStyle::unpolish(widget);
}

void DesignStyle::polish(QApplication* application) {
  QProxyStyle::polish(application);
  // Tooltips take their look from QToolTip, set before they are polished.
  if (!tipsDressed_) {
    tipPalette_ = QToolTip::palette();
    tipFontBefore_ = QToolTip::font();
    tipsDressed_ = true;
  }
  QToolTip::setPalette(palette());
  QToolTip::setFont(tipFont());
}

void DesignStyle::unpolish(QApplication* application) {
  if (tipsDressed_) {
    QToolTip::setPalette(tipPalette_);
    QToolTip::setFont(tipFontBefore_);
    tipsDressed_ = false;
  }
  QProxyStyle::unpolish(application);
}

}  // namespace trov
