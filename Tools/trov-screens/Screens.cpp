/*
 * Keeps one process-wide list of named pictures and turns widgets into images for it. Registration
 * objects append a name and a draw function during static initialisation, and all() hands the
 * finished list to the loop that draws and saves. A Board stacks captioned rows under one root
 * widget, and its image() goes through grab(), which lays the root out and passes it to drawn()
 * for the pixels.
 */
#include "Screens.hpp"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "TrovDesign/Palette.hpp"

namespace trov::screens {

namespace {

QLabel* softLabel(const QString& text, double size) {
  auto* label = new QLabel(text);
  label->setFont(Palette::mono(size, QFont::Normal));
  QPalette colors = label->palette();
  colors.setColor(QPalette::WindowText, Palette::soft());
  label->setPalette(colors);
  return label;
}

// Built on first call, so a Registration in another file can append whatever order the files'
// statics are initialised in.
std::vector<Screen>& registry() {
  static std::vector<Screen> screens;
  return screens;
}
}  // namespace

const std::vector<Screen>& all() {
  return registry();
}

Registration::Registration(std::string name, std::function<QImage()> draw) {
  registry().push_back({std::move(name), std::move(draw)});
}

QImage grab(QWidget& widget) {
  widget.ensurePolished();
  // Shown, though never on a screen, so that each text is told its width
  // at once; laid out until the texts that wrap know their heights.
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.show();
  for (int pass = 0; pass < 3; ++pass) {
    widget.adjustSize();
    if (widget.layout()) widget.layout()->activate();
    QCoreApplication::processEvents();
  }
  return drawn(widget);
}

QImage drawn(QWidget& widget) {
  constexpr double scale = 2;
  // A widget of 300 by 200 gets 600 by 400 pixels; the ratio set next lets render() keep working
  // in widget units.
  QImage image(widget.size() * scale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  widget.render(&image);
  return image;
}

// root owns the layouts and the widgets placed in them, so deleting Parts frees the whole board.
// `current` stays null until the first row starts.
struct Board::Parts {
  QWidget root;
  QVBoxLayout* column = nullptr;
  QHBoxLayout* current = nullptr;
};

Board::Board(const QString& title, QColor ground) : parts_(new Parts) {
  QPalette colors = parts_->root.palette();
  colors.setColor(QPalette::Window, ground.isValid() ? ground : Palette::ground());
  colors.setColor(QPalette::WindowText, Palette::ink());
  parts_->root.setPalette(colors);
  parts_->root.setAutoFillBackground(true);
  parts_->column = new QVBoxLayout(&parts_->root);
  parts_->column->setContentsMargins(20, 16, 20, 20);
  parts_->column->setSpacing(14);
  auto* heading = new QLabel(title);
  heading->setFont(Palette::heading(16, QFont::Bold));
  parts_->column->addWidget(heading);
}

Board::~Board() {
  delete parts_;
}

void Board::row(const QString& caption) {
  parts_->current = new QHBoxLayout;
  parts_->current->setSpacing(18);
  QLabel* label = softLabel(caption, 11);
  label->setFixedWidth(150);
  parts_->current->addWidget(label, 0, Qt::AlignVCenter);
  parts_->column->addLayout(parts_->current);
}

void Board::add(QWidget* widget, const QString& note) {
  // A widget added before any row() still needs a layout, so it gets a row with an empty caption.
  if (!parts_->current) row(QString());
  if (note.isEmpty()) {
    parts_->current->addWidget(widget, 0, Qt::AlignVCenter);
    return;
  }
  auto* cell = new QVBoxLayout;
  cell->setSpacing(4);
  cell->addWidget(widget, 0, Qt::AlignLeft);
  cell->addWidget(softLabel(note, 10), 0, Qt::AlignLeft);
  parts_->current->addLayout(cell);
}

QImage Board::image() {
  if (parts_->current) parts_->current->addStretch(1);
  return grab(parts_->root);
}

}  // namespace trov::screens
