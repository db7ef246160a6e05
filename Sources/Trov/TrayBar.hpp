#pragma once

#include <QPoint>
#include <QRect>
#include <optional>

namespace trov {

// The bar that holds the tray on an X11 desktop: a dock window of the
// desktop (what a panel or a standalone tray declares itself), the one
// around `near` when it is given and one is, else the topmost. None on
// another platform, or when no dock window is mapped.
std::optional<QRect> trayBar(std::optional<QPoint> near);

}  // namespace trov
