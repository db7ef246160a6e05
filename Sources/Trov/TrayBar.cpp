/*
 * Finds a dock window by asking the X server directly over the connection Qt already holds.
 * trayBar looks up two atoms, lists the root window's children and walks them from the top of the
 * stack down, with isDock testing each mapped one. Each query waits for its reply, and a missing
 * reply means no match or no answer, not an error.
 */
#include "TrayBar.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace trov {

namespace {

// xcb hands replies over as malloc'ed memory that the caller must release with free, so the
// deleter is free and not delete.
template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> owned(Reply* reply) {
  return Owned<Reply>(reply, &std::free);
}

// The 1 asks only for an atom that already exists. A name no client has registered gives
// XCB_ATOM_NONE, and trayBar then stops before listing windows.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  const auto reply = owned(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool isDock(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type, xcb_atom_t dock) {
  const auto reply = owned(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, type, XCB_ATOM_ATOM, 0, 32), nullptr));
  // A window without the property still gets a reply, but with format 0, so the format is checked
  // before the value is read as atoms.
  if (!reply || reply->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes and an atom takes four: 12 bytes are 3 atoms.
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  for (int i = 0; i < count; ++i)
    if (atoms[i] == dock) return true;
  return false;
}

}  // namespace

std::optional<QRect> trayBar(std::optional<QPoint> near) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return std::nullopt;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return std::nullopt;
  const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t dock = atom(c, "_NET_WM_WINDOW_TYPE_DOCK");
  if (type == XCB_ATOM_NONE || dock == XCB_ATOM_NONE) return std::nullopt;
  const auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  std::optional<QRect> topmost;
  // Children come bottom first: the last dock met is the topmost.
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    const xcb_window_t window = children[i];
    // A window can vanish after the tree was read. Its reply is then null and the walk goes on.
    const auto attributes =
        owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (!isDock(c, window, type, dock)) continue;
    const auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry) continue;
    const QRect bar(geometry->x, geometry->y, geometry->width, geometry->height);
    // A bar around the point wins even when a higher one is already remembered. With bars at y 0
    // and y 1050, both 30 high, a point at y 1060 gives the second.
    if (near && bar.contains(*near)) return bar;
    if (!topmost) topmost = bar;
  }
  return topmost;
}

}  // namespace trov
