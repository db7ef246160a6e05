// The design system: palette, type, controls, the mark, the symbols and the
// menu-bar label.

#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>
#include <cmath>

#include "Screens.hpp"
#include "TrovApp/Views/MenuBarLabelModel.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovUI/MenuBarLabelImage.hpp"

namespace trov::screens {

namespace {

// Registers pictures of the design system: colours, type, controls, the mark, the symbols and the
// menu-bar label. Small helpers each make one widget or image, and each registration opens rows on
// a Board, adds captioned samples to them and returns the board's image. Colours, fonts and
// symbols are read from the design code when a picture is drawn, so a change there shows without
// an edit here. Most captions are plain text, though, and have to be kept in step by hand.
QLabel* text(const QString& words, const QFont& font, const QColor& color = Palette::ink()) {
  auto* label = new QLabel(words);
  label->setFont(font);
  QPalette colors = label->palette();
  colors.setColor(QPalette::WindowText, color);
  label->setPalette(colors);
  return label;
}

// The label holds a pixmap made from the image, so a temporary image can be passed in.
QLabel* picture(const QImage& image) {
  auto* label = new QLabel;
  label->setPixmap(QPixmap::fromImage(image));
  return label;
}

// A square of colour with a hairline edge.
QImage swatch(const QColor& color) {
  QImage image(64, 40, QImage::Format_ARGB32_Premultiplied);
  // A new QImage starts with undefined pixels. Without this fill, the corners outside the rounded
  // edge would show whatever was in memory.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Palette::hairline(0.2), 1));
  painter.setBrush(color);
  // A pen 1 wide is centred on its path. Starting at 0.5 makes the left edge cover 0 to 1, and a
  // width of 63 makes the right edge cover 63 to 64, so the hairline is sharp and nothing is cut
  // off.
  painter.drawRoundedRect(QRectF(0.5, 0.5, 63, 39), 8, 8);
  return image;
}

// QFontInfo tells which font was really found, so a missing family shows up here under the name of
// its substitute. The weight is taken from the font that was asked for, not from the match.
QString describe(const QFont& font) {
  const QFontInfo info(font);
  return QString("%1 %2px w%3").arg(info.family()).arg(info.pixelSize()).arg(font.weight());
}

Registration palette("palette", [] {
  Board board("Palette");
  const std::pair<const char*, const QColor&> colours[] = {
      {"ground", Palette::ground()},
      {"surface", Palette::surface()},
      {"ink", Palette::ink()},
      {"soft", Palette::soft()},
      {"moss", Palette::moss()},
      {"mossTint", Palette::mossTint()},
      {"mossText", Palette::mossText()},
      {"straw", Palette::straw()},
      {"strawTint", Palette::strawTint()},
      {"strawText", Palette::strawText()},
      {"rust", Palette::rust()},
      {"rustTint", Palette::rustTint()},
      {"rustText", Palette::rustText()},
      {"neutral", Palette::neutral()},
      {"lamp", Palette::lamp()},
  };
  int i = 0;
  for (const auto& [name, color] : colours) {
    // The test uses i before it is raised, so rows open at 0, 5 and 10, which makes three rows for
    // the 15 colours. By the time the title is chosen i is already 1 in the first row, so only
    // that one is titled.
    if (i++ % 5 == 0) board.row(i == 1 ? "colours" : "");
    // QColor::name() gives red, green and blue but no alpha, so a see-through colour would not be
    // told apart by its caption.
    board.add(picture(swatch(color)), QString("%1 %2").arg(name, color.name().toUpper()));
  }
  board.row("hairline");
  // Each swatch keeps its own 0.2 edge whatever opacity fills it, so the 0.0 sample still has an
  // outline.
  for (double opacity : {0.0, 0.12, 0.2, 1.0})
    board.add(picture(swatch(Palette::hairline(opacity))), QString("hairline(%1)").arg(opacity));
  return board.image();
});

Registration type("type", [] {
  Board board("Type");
  // The role is written by hand, while the caption under the sample comes from describe(). If the
  // palette or the installed fonts change, the two disagree in the picture, which makes the change
  // easy to see.
  const struct {
    const char* role;
    QFont font;
    const char* sample;
  } samples[] = {
      {"heading 18 heavy", Palette::heading(18, QFont::ExtraBold), "Trov"},
      {"heading 20 semibold", Palette::heading(20, QFont::DemiBold), "Where should this go?"},
      {"body 14 regular", Palette::body(14, QFont::Normal), "Find a file, folder or word"},
      {"body 13 semibold", Palette::body(13, QFont::DemiBold), "Landed and checked"},
      {"body 13 medium", Palette::body(13, QFont::Medium), "Open in Files"},
      {"body 12 regular", Palette::body(12, QFont::Normal), "Waiting for the internet."},
      {"body 11.5 regular", Palette::body(11.5, QFont::Normal), "3 of 12 checked"},
      {"mono 11 regular", Palette::mono(11, QFont::Normal), "clip-0042.mov 1.2 GB"},
      {"eyebrow", Palette::eyebrow(), "LATELY"},
  };
  for (const auto& sample : samples) {
    board.row(sample.role);
    board.add(text(sample.sample, sample.font), describe(sample.font));
  }
  return board.image();
});

// setDown() holds the button in its pressed look without a mouse event, so a still picture can
// show it.
TrovButton* button(const QString& words, ButtonStyle style, bool down = false,
                   bool enabled = true) {
  auto* made = new TrovButton(words, std::move(style));
  made->setDown(down);
  made->setEnabled(enabled);
  return made;
}

Registration buttons("controls-buttons", [] {
  Board board("Buttons");
  board.row("PrimaryPill");
  board.add(button("Put it in the trov", PrimaryPill{}), "normal");
  // The number in the caption is only text. It is not read from the style and has to be changed
  // along with it.
  board.add(button("Put it in the trov", PrimaryPill{}, true), "pressed (0.85)");
  board.add(button("Put it in the trov", PrimaryPill{}, false, false), "disabled");
  board.add(button("Start", PrimaryPill{.small = true}), "small");
  board.row("SecondaryPill");
  board.add(button("Settings", SecondaryPill{}), "normal");
  board.add(button("Settings", SecondaryPill{}, true), "pressed (neutral)");
  board.add(button("Settings", SecondaryPill{}, false, false), "disabled");
  board.add(button("Retry", SecondaryPill{.small = true}), "small");
  board.row("SecondaryPill rust");
  board.add(button("Sign out", SecondaryPill{.tint = Palette::rust()}), "tint rust");
  board.add(button("Sign out", SecondaryPill{.tint = Palette::rust()}, true), "pressed");
  // Designated initialisers must follow the order in which the members are declared, so tint comes
  // before small. Members left out keep their defaults.
  board.add(button("Skip", SecondaryPill{.tint = Palette::rust(), .small = true}), "small");
  board.row("LinkStyle");
  board.add(button("See all", LinkStyle{}), "normal");
  board.add(button("See all", LinkStyle{}, true), "pressed (0.7)");
  board.add(button("See all", LinkStyle{}, false, false), "disabled");
  return board.image();
});

// The width is fixed at 200 so that a fill can be checked by eye: a fraction of 0.25 is 50 wide.
Meter* meter(double fraction, int height = 8) {
  auto* made = new Meter(fraction, height);
  made->setFixedWidth(200);
  return made;
}

Registration chipsAndMeters("controls-chips-meter", [] {
  Board board("Chips and meter");
  board.row("Chip");
  board.add(new Chip("Landed", ChipTone::moss), "moss");
  board.add(new Chip("Waiting", ChipTone::straw), "straw");
  board.add(new Chip("Different", ChipTone::rust), "rust");
  board.add(new Chip("Change access"), "neutral (default)");
  board.row("Meter 200 wide");
  // Fractions below 0 and above 1 are handed on as they are, so this row also shows how the meter
  // treats values outside its range. The captions give the expected look.
  board.add(meter(-0.5), "-0.5: empty");
  board.add(meter(0.25), "0.25: fill 50");
  board.add(meter(1.7), "1.7: full");
  board.row("");
  board.add(meter(0.02), "0.02");
  board.add(meter(0.6, 4), "0.6, height 4");
  Meter* sliding = meter(0.2);
  // The order matters: setFraction() gives the meter its new goal, and the animation is then moved
  // to half its length by hand. The picture catches the slide midway without waiting for a timer,
  // and looks the same on each run.
  sliding->setFraction(0.6);
  sliding->animation().setCurrentTime(Meter::animationMs / 2);
  board.add(sliding, "0.2 -> 0.6 at 0.2 s");
  return board.image();
});

Registration cardsAndFields("controls-card-field", [] {
  Board board("Card, eyebrow, field");
  board.row("Card + Eyebrow");
  // The layout belongs to this widget, and adding the labels to the layout makes them children of
  // the widget too, so the card gets the whole column as one piece.
  auto* inside = new QWidget;
  auto* column = new QVBoxLayout(inside);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(6);
  column->addWidget(new Eyebrow("Lately"));
  column->addWidget(text("Put 12 files in Jobs / Shoot", Palette::body(12, QFont::Normal)));
  column->addWidget(
      text("Jobs › Shoot · 2 min ago", Palette::body(11, QFont::Normal), Palette::soft()));
  auto* card = new Card(inside);
  card->setFixedWidth(300);
  board.add(card);
  board.row("TrovField");
  // A placeholder shows only while there is no text, so this field is left without any. The two
  // fields after it are given text.
  auto* empty = new TrovField;
  empty->setPlaceholderText("https://trov.example");
  empty->setFixedWidth(260);
  board.add(empty, "placeholder");
  auto* filled = new TrovField;
  filled->setText("ABCD2345");
  filled->setFixedWidth(260);
  board.add(filled, "text");
  auto* off = new TrovField;
  off->setText("https://trov.example");
  off->setEnabled(false);
  off->setFixedWidth(260);
  board.add(off, "disabled");
  return board.image();
});

Registration mark("mark", [] {
  Board board("TrovMark");
  board.row("on ground");
  board.add(new TrovMark(), "default 24");
  board.add(new TrovMark(Palette::moss(), std::nullopt, 24), "door nil, 24");
  // A door colour is passed here as well; the caption says that the mark drops the door at this
  // size. In the sample before, the door is missing because no colour is given.
  board.add(new TrovMark(Palette::moss(), Palette::lamp(), 18), "18: no door");
  board.add(new TrovMark(Palette::moss(), Palette::lamp(), 26), "26");
  board.add(new TrovMark(Palette::moss(), Palette::lamp(), 64), "64");
  board.add(new TrovMark(Palette::ink(), Palette::lamp(), 64), "ink, 64");
  board.row("MenuBarMark");
  board.add(picture(menuBarMarkImage(1.0)), "18 @1x");
  // 72 is the 18 of the caption times 4, so the fine image is shown large enough to inspect its
  // edges.
  board.add(picture(menuBarMarkImage(4.0).scaled(72, 72)), "18 @4x");
  return board.image();
});

Registration symbols("symbols", [] {
  Board board("Symbols");
  int i = 0;
  // The loop runs over the names the symbols report, so a newly added symbol joins the picture by
  // itself. A row opens at 0, 6, 12 and so on.
  for (const std::string& name : Symbols::names()) {
    if (i++ % 6 == 0) board.row("");
    auto* pair = new QWidget;
    auto* row = new QHBoxLayout(pair);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Each symbol is drawn three ways under one caption: small in ink, small and heavier in moss,
    // and at twice the size in ink. This shows whether it holds up across weight and size.
    row->addWidget(new SymbolView(name, 12, Palette::ink()));
    row->addWidget(new SymbolView(name, 12, Palette::moss(), QFont::DemiBold));
    row->addWidget(new SymbolView(name, 24, Palette::ink()));
    board.add(pair, QString::fromStdString(name));
  }
  return board.image();
});

Registration label("menubar-label", [] {
  using State = MenuBarLabelModel::State;
  using Mark = MenuBarLabelModel::Mark;
  using Glyph = MenuBarLabelModel::Glyph;
  // The third value is filled in only for the two sending states, once partway and once at its
  // full 1.0. Empty braces leave a value, or the whole idle state, at its default.
  const struct {
    const char* name;
    State state;
  } states[] = {
      {"idle", {}},
      {"needs a look", {Mark::withDot, Glyph::none, {}}},
      {"paused", {Mark::plain, Glyph::paused, {}}},
      {"sending", {Mark::plain, Glyph::sending, 0.42}},
      {"waiting", {Mark::plain, Glyph::waiting, {}}},
      {"dot + sending", {Mark::withDot, Glyph::sending, 1.0}},
      {"no mark image", {Mark::house, Glyph::none, {}}},
  };
  Board board("Menu-bar label (tray icon; tooltip below)");
  // The one symbolic image on a light panel and on a dark one.
  const std::pair<const char*, QColor> bars[] = {
      {"light bar", Palette::neutral()},
      {"dark bar", Palette::ink()},
  };
  for (const auto& [bar, colour] : bars) {
    // Two bars at two sizes make four rows, each with all seven states, so the same image can be
    // compared on light and dark.
    for (const int pixels : {22, 48}) {
      board.row(QString("%1, %2 px").arg(bar).arg(pixels));
      for (const auto& [name, state] : states) {
        // The tile is 12 larger than the image, which is drawn at 6, 6, so 6 pixels of the bar's
        // colour show on every side. A 22 pixel image gets a 34 pixel tile.
        QImage tile(pixels + 12, pixels + 12, QImage::Format_ARGB32_Premultiplied);
        tile.fill(colour);
        QPainter painter(&tile);
        painter.drawImage(6, 6, MenuBarLabelImage::symbolic(state, pixels));
        // Painting is ended before picture() reads the tile, so the copy it makes has everything
        // drawn.
        painter.end();
        // The small tiles are captioned with the state's name and the large ones with its tooltip,
        // so the tooltip's wording can be checked against the state in the same column.
        board.add(picture(tile), pixels == 48 ? QString::fromStdString(state.toolTip()) : name);
      }
    }
  }
  return board.image();
});

}  // namespace

}  // namespace trov::screens
