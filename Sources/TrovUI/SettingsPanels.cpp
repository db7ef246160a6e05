/*
 * Builds the blocks of the settings window from ready-made shapes and callbacks, holding no state
 * and reaching no model. The panel functions lay out fresh widgets for the shape they are given
 * and hand the top one to the caller. Nothing here updates those widgets later, so a changed shape
 * needs a new panel or a caller that adjusts the old one. What the person does goes out through
 * copies of the callbacks, so the struct they came in may be a temporary.
 */
#include "TrovUI/SettingsPanels.hpp"

#include <QCheckBox>
#include <QVBoxLayout>

#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/ViewParts.hpp"

namespace trov {

namespace {

QFont body(double size, QFont::Weight weight = QFont::Normal) {
  return Palette::body(size, weight);
}

// The tick box has no text of its own, so it carries the folder's name as its accessible name, by
// which SettingsView::tickInPlace() also finds it again. setShown is called without a check and
// must not be empty.
QWidget* folderRow(const FinderPanelModel::FolderRow& folder, const FinderPanelActions& actions) {
  auto* outer = column(0);
  auto* holder = holding(outer);
  auto* line = row(8);
  line->setContentsMargins(10, 6, 10, 6);
  auto* tick = new QCheckBox;
  // Set before the signal is connected, so drawing a ticked folder does not report a change.
  tick->setChecked(folder.shown);
  tick->setAccessibleName(qs(folder.name));
  QObject::connect(tick, &QCheckBox::toggled, tick,
                   [set = actions.setShown, name = folder.name](bool on) { set(name, on); });
  line->addWidget(tick);
  line->addWidget(new SymbolView("folder", 13, Palette::moss()));
  line->addWidget(new TextLabel(qs(folder.name), body(13), Palette::ink(), Fit::end));
  if (folder.chip)
    line->addWidget(
        new Chip(qs(*folder.chip), folder.archive ? ChipTone::neutral : ChipTone::moss));
  line->addStretch();
  outer->addLayout(line);
  auto* rule = new QWidget;
  rule->setFixedHeight(1);
  // A plain child widget fills its background only when told to; without this the colour set below
  // would not show.
  rule->setAutoFillBackground(true);
  QPalette colors = rule->palette();
  colors.setColor(QPalette::Window, Palette::hairline(0.07));
  rule->setPalette(colors);
  outer->addWidget(rule);
  return holder;
}

// The heading, the link and then a spinner, a sentence or the folders. SettingsView::tickInPlace()
// finds the link by its text, so the wording must be changed in both places together.
QWidget* picker(const FinderPanelModel::Shape& shape, const FinderPanelActions& actions) {
  auto* box = column(6);
  auto* holder = holding(box);
  auto* head = row(8);
  head->addWidget(new TextLabel(FinderPanelModel::foldersTitle, body(12, QFont::Medium),
                                Palette::ink(), Fit::end));
  head->addStretch();
  // Always there, shown while some folder is left out, so a tick can show it
  // without building the list again.
  auto* everything = actionButton("Show everything", LinkStyle{}, actions.showEverything);
  everything->setVisible(shape.showEverything);
  head->addWidget(everything);
  box->addLayout(head);
  switch (shape.list) {
    case FinderPanelModel::List::loading:
      box->addWidget(new Spinner);
      break;
    case FinderPanelModel::List::none:
      box->addWidget(new TextLabel(FinderPanelModel::noFolders, body(12), Palette::soft()));
      break;
    case FinderPanelModel::List::folders: {
      auto* list = new RoundedBox(10, Palette::surface(), Palette::hairline(0.2));
      auto* rows = column(0);
      rows->setContentsMargins(1, 1, 1, 1);
      list->setLayout(rows);
      for (const auto& folder : shape.rows) rows->addWidget(folderRow(folder, actions));
      box->addWidget(list);
      break;
    }
  }
  return holder;
}

}  // namespace

// The starting state is set before the signal is connected, so building the box never calls
// changed, which may be empty. toggled also fires when code moves the box later, so such code has
// to block its signals to stay quiet.
QWidget* settingsToggle(const QString& title, bool on, std::function<void(bool)> changed,
                        bool enabled) {
  auto* box = new QCheckBox(title);
  box->setFont(body(13));
  box->setChecked(on);
  box->setEnabled(enabled);
  QObject::connect(box, &QCheckBox::toggled, box, [changed = std::move(changed)](bool value) {
    if (changed) changed(value);
  });
  return box;
}

QWidget* serverPanel(const ServerPanelModel::Shape& shape) {
  auto* panel = new RoundedBox(10, Palette::ground());
  auto* box = column(5);
  box->setContentsMargins(10, 10, 10, 10);
  panel->setLayout(box);
  auto* head = row(7);
  head->addWidget(new Dot(colour(shape.dot), 7));
  head->addWidget(new TextLabel(qs(shape.headline), body(13), Palette::ink(), Fit::end));
  // Keeps the headline and the host apart even when the stretch after it has shrunk to nothing;
  // otherwise the stretch pushes the host to the right edge.
  head->addSpacing(10);
  head->addStretch();
  head->addWidget(new TextLabel(qs(shape.host), Palette::mono(11, QFont::Normal), Palette::soft(),
                                Fit::middle, 240));
  box->addLayout(head);
  if (shape.detail)
    box->addWidget(new TextLabel(qs(*shape.detail), body(12), colour(shape.detailTone)));
  if (shape.source) box->addWidget(new TextLabel(qs(*shape.source), body(12), Palette::soft()));
  if (shape.node) box->addWidget(new TextLabel(qs(*shape.node), body(12), Palette::mossText()));
  return panel;
}

QWidget* finderPanel(const FinderPanelModel::Shape& shape, const FinderPanelActions& actions) {
  auto* box = column(8);
  auto* holder = holding(box);
  box->addWidget(settingsToggle(FinderPanelModel::switchTitle, shape.switchOn, actions.setSwitch,
                                shape.switchEnabled));
  // Depends on shape.picker alone, not on the state handled below, so nothing here stops the
  // picker from standing above a spinner or a failure.
  if (shape.picker) box->addWidget(picker(shape, actions));
  using Kind = FinderMount::State::Kind;
  switch (shape.state) {
    case Kind::on: {
      if (shape.disconnected) {
        box->addWidget(new TextLabel(qs(*shape.disconnected), body(12), Palette::rust()));
        box->addWidget(new TextLabel(FinderPanelModel::stillHere, body(12), Palette::soft()));
      }
      auto* line = row(10);
      line->addWidget(actionButton("Open in Files", SecondaryPill{}, actions.openInFinder));
      // With a factor of 1 this text takes the spare width; the plain stretch after it does so
      // when there is no text.
      if (shape.held) line->addWidget(new TextLabel(qs(*shape.held), body(12), Palette::soft()), 1);
      line->addStretch();
      box->addLayout(line);
      break;
    }
    case Kind::failed:
      box->addWidget(new TextLabel(qs(shape.failure), body(12), Palette::rust()));
      break;
    case Kind::off:
      break;
    case Kind::working:
      box->addWidget(new Spinner);
      break;
    case Kind::needsPermission:
      box->addWidget(
          new TextLabel(FinderPanelModel::needsPermission, body(12), Palette::strawText()));
      box->addWidget(actionButton("Switch on", SecondaryPill{}, actions.openExtensionSettings), 0,
                     Qt::AlignLeft);
      break;
  }
  return holder;
}

QWidget* updatesPanel(const SettingsViewModel::Updates& updates, bool autoOn,
                      std::function<void(bool)> setAuto, std::function<void()> pressed) {
  // A managed copy gets the sentence alone, and both callbacks are dropped unused.
  if (updates.managed)
    return new TextLabel(SettingsViewModel::managedNote, body(13), Palette::soft());
  auto* box = column(8);
  auto* holder = holding(box);
  if (updates.autoSwitch)
    box->addWidget(settingsToggle("Update Trov automatically", autoOn, std::move(setAuto)));
  auto* line = row(10);
  const ButtonStyle style =
      updates.button.primary ? ButtonStyle(PrimaryPill{}) : ButtonStyle(SecondaryPill{});
  line->addWidget(
      actionButton(qs(updates.button.title), style, std::move(pressed), updates.button.enabled));
  // Either the problem text or an empty stretch takes the rest of the line, so the button stays at
  // the left.
  if (updates.problem)
    line->addWidget(new TextLabel(qs(*updates.problem), body(12), Palette::strawText()), 1);
  else
    line->addStretch();
  box->addLayout(line);
  return holder;
}

}  // namespace trov
