/*
 * Boils the transfers, problems and permissions down to one mark and one glyph for the menu bar. A
 * change in a followed source runs update(), which gathers fresh inputs() and passes them to
 * decide(), a pure function that leans on wantsDot() and sendingFraction(). The result is
 * published only when it differs from the last one.
 */
#include "TrovApp/Views/MenuBarLabelModel.hpp"

#include <algorithm>
#include <cstdint>

#include "TrovApp/Views/EngineSending.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

std::string MenuBarLabelModel::State::percent() const {
  return glyph == Glyph::sending && fraction ? Format::percent(*fraction) : std::string();
}

std::string MenuBarLabelModel::State::glyphSymbol() const {
  switch (glyph) {
    case Glyph::paused:
      return "pause.fill";
    case Glyph::sending:
      return "arrow.up";
    case Glyph::waiting:
      return "clock";
    case Glyph::none:
      break;
  }
  return "";
}

std::string MenuBarLabelModel::State::toolTip() const {
  const std::string shown = percent();
  return shown.empty() ? "Trov" : "Trov \u2014 " + shown;
}

// Permission asks count only while connected; sync problems raise the dot either way.
bool MenuBarLabelModel::wantsDot(const Inputs& in) {
  return !in.sync.problems.empty() || (in.connected && in.permissionAsks);
}

// Adds the engine's bytes to the Finder's before dividing: 30 of 100 and 20 of 100 give 50 / 200 =
// 0.25. With no bytes to count, an engine that sends gives 0, while Finder changes alone give
// none, so decide() shows no arrow for them.
std::optional<double> MenuBarLabelModel::sendingFraction(const Inputs& in) {
  const std::int64_t total = (in.engineSending ? in.overall.bytesTotal : 0) + in.sync.bytesTotal();
  if (!in.engineSending && in.sync.sending.empty()) return std::nullopt;
  const std::int64_t done = (in.engineSending ? in.overall.bytesDone : 0) + in.sync.bytesDone();
  if (total >= 1) return std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
  if (!in.engineSending) return std::nullopt;
  if (in.overall.bytesTotal >= 1)
    return static_cast<double>(in.overall.bytesDone) / static_cast<double>(in.overall.bytesTotal);
  return 0.0;
}

MenuBarLabelModel::State MenuBarLabelModel::decide(const Inputs& in) {
  State state;
  if (!in.markAvailable)
    state.mark = Mark::house;
  else
    state.mark = wantsDot(in) ? Mark::withDot : Mark::plain;

  const auto fraction = sendingFraction(in);
  // Paused shows only when the Finder sends nothing; otherwise its uploads keep the arrow and the
  // percentage.
  if (in.paused && in.engineSending && in.sync.sending.empty()) {
    state.glyph = Glyph::paused;
  } else if (fraction) {
    state.glyph = Glyph::sending;
    state.fraction = fraction;
  } else if (in.held || !in.sync.waiting.empty()) {
    state.glyph = Glyph::waiting;
  }
  return state;
}

MenuBarLabelModel::MenuBarLabelModel(Ports ports)
    : state(decide(Inputs{})), ports_(std::move(ports)) {
  // The value handed over is ignored, since the choice depends on several sources at once and
  // update() reads them anew.
  auto again = [this](const auto&) { update(); };
  TransferEngine& engine = ports_.engine;
  watching_.push_back(ports_.sync.subscribe(again));
  watching_.push_back(ports_.connected.observe(again));
  watching_.push_back(ports_.permissions.states.subscribe(again));
  watching_.push_back(engine.job.subscribe(again));
  watching_.push_back(engine.overall.subscribe(again));
  watching_.push_back(engine.hold.subscribe(again));
  update();
}

MenuBarLabelModel::Inputs MenuBarLabelModel::inputs() const {
  TransferEngine& engine = ports_.engine;
  return Inputs{.sync = ports_.sync.get(),
                .connected = ports_.connected.get(),
                .permissionAsks = !ports_.permissions.panelAsks().empty(),
                .overall = engine.overall.get(),
                .engineSending = engineSending(engine),
                .paused = engine.isPaused(),
                .held = engine.hold.get().has_value()};
}

void MenuBarLabelModel::update() {
  State next = decide(inputs());
  if (next != state.get()) state.set(std::move(next));
}

}  // namespace trov
