/*
 * Runs a private X server and D-Bus daemon for tests and plays the desktop services a tray program
 * talks to. The constructor starts the server, then the bus, then opens two connections to that
 * bus. One is served by a background thread, which answers as tray watcher and accessibility
 * registry; the other carries the calls made by the test. Names gathered by the thread are read
 * under a mutex. Questions about windows are answered by running xwininfo and xprop and parsing
 * their text. The destructor joins the thread before it closes the bus connections.
 */
#include "PrivateDesktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace trov::test {

namespace fs = std::filesystem;

namespace {

// Serves both as the bus name to own and as the interface name of the calls and signals.
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* itemPath = "/StatusNotifierItem";

// Sent as it stands in answer to Introspect. Nothing ties it to the watcher's callback, so a
// member added there has to be added here too.
constexpr const char* introspection =
    R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>
)";

// Message getters may return null for an absent field, and a std::string must not be built from
// null.
std::string orEmpty(const char* text) {
  return text ? text : "";
}

// Looks in these three directories only and does not read PATH; a program installed elsewhere
// counts as missing.
bool onPath(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Starts a program and returns its process id, which the caller has to wait for. Standard output
// goes to outputFd, or to /dev/null when that is negative; errors are discarded. A reportFd of 0
// or more becomes the child's descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, int reportFd, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The copy at 3 stays open in the new program, while the pipe ends made with O_CLOEXEC close
  // there.
  if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
  // posix_spawnp wants writable char pointers. They point into this copy, so it must not change
  // once they are collected.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, with 0 for success.
  if (failed != 0) throw std::runtime_error("could not start " + argv.front());
  return pid;
}

// What a short-lived program writes on its standard output.
std::string outputOf(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const pid_t pid = spawn(argv, -1, fds[1]);
  // As long as this process holds a write end, the read loop would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  // Waits only after reading everything: a child blocked on a full pipe would never exit.
  waitpid(pid, nullptr, 0);
  return out;
}

// The property values the watcher stand-in answers with.
int appendProperty(sd_bus_message* reply, const std::string& name,
                   const std::vector<std::string>& items) {
  // "v" opens a variant and "b" is the type inside it; sd-bus takes a boolean as an int.
  if (name == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "v", "b", 1);
  if (name == "ProtocolVersion") return sd_bus_message_append(reply, "v", "i", 0);
  if (name == "RegisteredStatusNotifierItems") {
    std::vector<char*> list;
    for (const auto& item : items) list.push_back(const_cast<char*>(item.c_str()));
    list.push_back(nullptr);
    // The list goes into a variant, so its type "as" is declared when the container is opened.
    sd_bus_message_open_container(reply, 'v', "as");
    sd_bus_message_append_strv(reply, list.data());
    return sd_bus_message_close_container(reply);
  }
  // A negative result makes Get answer with an unknown-property error.
  return -ENOENT;
}

// Opens a connection of its own to the bus at the address and throws if that fails. Marking it as
// a bus client makes sd-bus say Hello to the daemon, which gives the connection its unique name.
sd_bus* connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) throw std::runtime_error("sd_bus_new");
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error("could not connect to " + address);
  }
  return bus;
}

}  // namespace

// ---- Child ------------------------------------------------------------------

Child Child::withReport(const std::vector<std::string>& argv, std::string& line) {
  // Starts a program and blocks until it writes a line to descriptor 3, so argv must tell it to
  // report there. The text is appended to `line` without its newline; `line` has to come in empty,
  // as emptiness afterwards means failure.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Child child;
  child.pid_ = spawn(argv, fds[1], -1);
  // With this end closed, a program that dies early ends the read loop instead of leaving it
  // waiting.
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  // When this throws, the destructor of `child` ends and reaps the process.
  if (line.empty()) throw std::runtime_error(argv.front() + " did not report ready");
  return child;
}

// The source is left with 0, which the destructor ignores, so one object at a time owns the
// process.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}

// The process held before passes to `other` and ends when that is destroyed; for a temporary that
// is the end of the statement.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid_, other.pid_);
  return *this;
}

Child::~Child() {
  // The guard matters: kill with 0 would signal this program's whole process group. Waiting
  // afterwards blocks until the child is gone and leaves no zombie.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// ---- PrivateDesktop ---------------------------------------------------------

std::optional<std::string> PrivateDesktop::missing() {
  // Reports the first program not found; nullopt means all three are there.
  for (const char* program : {"Xvfb", "dbus-daemon", "xwininfo"})
    if (!onPath(program)) return std::string(program) + " is not installed";
  return std::nullopt;
}

// The steps build on each other: the directory, the X server, the bus, the connections, the names
// and objects. The thread starts last, so that no other thread uses watcherBus_ while the handlers
// are being added.
PrivateDesktop::PrivateDesktop(bool accessibility, bool tray) {
  // Open to the user the program runs as.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  // Xvfb picks a free display and reports its number, so runs side by side do not collide. A
  // report of 99 becomes display ":99".
  std::string number;
  xvfb_ = Child::withReport(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, number);
  display_ = ":" + number;

  const fs::path config = dir_ / "bus.conf";
  // The temporary stream is flushed and closed at the end of this statement, before the daemon
  // reads the file.
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // --nofork keeps the daemon in the process that was spawned, the one that ~Child ends. The
  // printed address lands in busAddress_.
  bus_ = Child::withReport({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                            "--nopidfile", "--print-address=3"},
                           busAddress_);
  // The socket takes the umask; every user may connect.
  chmod((dir_ / "bus").c_str(), 0777);

  // An sd-bus connection must not be used by two threads at once, so the serving thread and the
  // test's calls each get their own.
  watcherBus_ = connectTo(busAddress_);
  callerBus_ = connectTo(busAddress_);
  // Without a tray the name stays unowned, and programs find a desktop that has no watcher.
  if (tray && sd_bus_request_name(watcherBus_, watcherName, 0) < 0)
    throw std::runtime_error("could not own the watcher's name");
  if (tray)
    sd_bus_add_object(
        watcherBus_, nullptr, watcherPath,
        [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
          // Runs on the watcher thread. Returning 0 leaves the message to sd-bus, a positive value
          // marks it as handled.
          auto* self = static_cast<PrivateDesktop*>(data);
          if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
          const std::string interface = orEmpty(sd_bus_message_get_interface(m));
          const std::string member = orEmpty(sd_bus_message_get_member(m));
          if (member == "Introspect") return sd_bus_reply_method_return(m, "s", introspection);
          if (interface == watcherName && member == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            sd_bus_message_read(m, "s", &service);
            std::string name = service ? service : "";
            // A program may register with a bus name, or with an object path on its own
            // connection. For a path or nothing, the sender's unique name, such as ":1.7", is
            // recorded, as iconOf and the other calls need a bus name.
            if (name.empty() || name.front() == '/') name = sd_bus_message_get_sender(m);
            {
              // Held only for the append, not while the signal and the reply go out.
              std::lock_guard hold(self->lock_);
              self->items_.push_back(name);
            }
            sd_bus_emit_signal(sd_bus_message_get_bus(m), watcherPath, watcherName,
                               "StatusNotifierItemRegistered", "s", name.c_str());
            return sd_bus_reply_method_return(m, "");
          }
          if (interface == watcherName && member == "RegisterStatusNotifierHost")
            return sd_bus_reply_method_return(m, "");
          if (interface != "org.freedesktop.DBus.Properties") return 0;

          const std::vector<std::string> items = self->items();
          sd_bus_message* reply = nullptr;
          if (member == "Get") {
            const char* asked = nullptr;
            const char* name = nullptr;
            // The interface asked for is read because it comes first in the message, but it isn't
            // compared.
            sd_bus_message_read(m, "ss", &asked, &name);
            sd_bus_message_new_method_return(m, &reply);
            if (appendProperty(reply, name ? name : "", items) < 0) {
              // The half-built reply is dropped and an error sent in its place.
              sd_bus_message_unref(reply);
              return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no %s", name);
            }
          } else if (member == "GetAll") {
            sd_bus_message_new_method_return(m, &reply);
            sd_bus_message_open_container(reply, 'a', "{sv}");
            for (const char* name : {"RegisteredStatusNotifierItems",
                                     "IsStatusNotifierHostRegistered", "ProtocolVersion"}) {
              // Each dictionary entry is a name followed by the variant that appendProperty
              // writes.
              sd_bus_message_open_container(reply, 'e', "sv");
              sd_bus_message_append(reply, "s", name);
              appendProperty(reply, name, items);
              sd_bus_message_close_container(reply);
            }
            sd_bus_message_close_container(reply);
          } else {
            return 0;
          }
          const int sent = sd_bus_send(nullptr, reply, nullptr);
          sd_bus_message_unref(reply);
          // 1 tells sd-bus that the call has been answered.
          return sent < 0 ? sent : 1;
        },
        this);
  if (accessibility) standInForAccessibility();
  watcher_ = std::thread([this] { serveWatcher(); });
}

PrivateDesktop::~PrivateDesktop() {
  // Closing this connection also removes the bar's window from the server.
  if (barConnection_) xcb_disconnect(static_cast<xcb_connection_t*>(barConnection_));
  // The thread sees the flag within about 50 ms. It must be joined before watcherBus_ is released,
  // since it uses that connection until then.
  stopping_ = true;
  if (watcher_.joinable()) watcher_.join();
  sd_bus_flush_close_unref(watcherBus_);
  sd_bus_flush_close_unref(callerBus_);
}

void PrivateDesktop::serveWatcher() {
  while (!stopping_) {
    // A positive result means something was handled and more may be queued, so it asks again at
    // once. Zero means idle, and a negative result ends the thread.
    const int r = sd_bus_process(watcherBus_, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    sd_bus_wait(watcherBus_, 50'000);  // µs; wakes for traffic, and to see `stopping_`
  }
}

std::vector<std::string> PrivateDesktop::items() const {
  // Returns a copy, so the caller can walk it while the thread adds names.
  std::lock_guard hold(lock_);
  return items_;
}

// Builds one string to compare icons by: the icon name, then "|WxH:" and the raw bytes for each
// pixmap. A name "trov" with one 22x22 pixmap gives "trov|22x22:" and its pixels. A property that
// can't be read adds nothing.
std::string PrivateDesktop::iconOf(const std::string& item) {
  std::string icon;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property(callerBus_, item.c_str(), itemPath, itemInterface, "IconName", &error,
                          &reply, "s") >= 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) >= 0 && name) icon += name;
  }
  // unref returns null and sd_bus_error_free resets the error, so both can serve the next call.
  reply = sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (sd_bus_get_property(callerBus_, item.c_str(), itemPath, itemInterface, "IconPixmap", &error,
                          &reply, "a(iiay)") >= 0) {
    sd_bus_message_enter_container(reply, 'a', "(iiay)");
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      int width = 0, height = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      sd_bus_message_read(reply, "ii", &width, &height);
      sd_bus_message_read_array(reply, 'y', &bytes, &size);
      icon += "|" + std::to_string(width) + "x" + std::to_string(height) + ":";
      // Appended by length, as pixel data may hold zero bytes, and copied before the reply that
      // owns it is released.
      icon.append(static_cast<const char*>(bytes), size);
      sd_bus_message_exit_container(reply);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return icon;
}

// Gives "title|text". An item whose tooltip can't be read gives an empty string, while one with
// both texts empty gives "|".
std::string PrivateDesktop::toolTipOf(const std::string& item) {
  std::string tip;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property(callerBus_, item.c_str(), itemPath, itemInterface, "ToolTip", &error,
                          &reply, "(sa(iiay)ss)") >= 0 &&
      sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0) {
    const char* title = nullptr;
    const char* text = nullptr;
    // The icon name and pixmaps stand before the two texts and have to be passed over.
    sd_bus_message_skip(reply, "sa(iiay)");
    if (sd_bus_message_read(reply, "ss", &title, &text) >= 0)
      tip = std::string(title ? title : "") + "|" + (text ? text : "");
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return tip;
}

// Moves the pointer to the point, then asks the item to activate there. A display that can't be
// reached only skips the move; the result tells whether the D-Bus call succeeded.
bool PrivateDesktop::activate(const std::string& item, int x, int y) {
  // A click happens where the pointer is: it goes there first.
  if (xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr); !xcb_connection_has_error(c)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    // The server handles a client's requests in order, so waiting for this reply ensures that the
    // pointer has moved before Activate is sent.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  } else {
    // A failed xcb connection is still an object that has to be released.
    xcb_disconnect(c);
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(callerBus_, item.c_str(), itemPath, itemInterface, "Activate",
                                   &error, nullptr, "ii", x, y);
  sd_bus_error_free(&error);
  return r >= 0;
}

// Puts a dock window of the given height across the top of the screen.
void PrivateDesktop::addTopBar(int height) {
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    throw std::runtime_error("cannot reach the X server " + display_);
  }
  // Stays open after the return, because the server destroys a client's windows when its
  // connection closes. The destructor closes it.
  barConnection_ = c;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t bar = xcb_generate_id(c);
  // The values must follow the order of the mask's bits: back pixel first, then override redirect.
  const std::uint32_t values[] = {screen->white_pixel, 1};  // back pixel, override redirect
  xcb_create_window(c, XCB_COPY_FROM_PARENT, bar, screen->root, 0, 0, screen->width_in_pixels,
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  const auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  };
  const xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
  // Set before the window is mapped, so that whoever sees it appear can already read its type.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, bar, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                      1, &dock);
  xcb_map_window(c, bar);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // all of it done
}

// Returns one entry for each viewable window with exactly this title. For the line shown below,
// that is "330x160", or "330x160+475+12" with `where`, the last pair being the position on the
// screen.
std::vector<std::string> PrivateDesktop::viewableWindows(const std::string& title,
                                                         bool where) const {
  // Lines such as:   0x400007 "Trov": ("trov" "Trov")  330x160+0+0  +475+12
  static const std::regex line(
      R"re(^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+x\d+)\+-?\d+\+-?\d+\s+(\+-?\d+\+-?\d+))re");
  std::vector<std::string> found;
  std::istringstream tree(outputOf({"xwininfo", "-display", display_, "-root", "-tree"}));
  std::string text;
  std::smatch match;
  while (std::getline(tree, text)) {
    if (!std::regex_search(text, match, line) || match[2] != title) continue;
    // The tree doesn't tell the map state, so each match is asked for by its id. IsViewable means
    // that its ancestors are mapped too.
    const std::string about = outputOf({"xwininfo", "-display", display_, "-id", match[1]});
    if (about.find("Map State: IsViewable") != std::string::npos)
      found.push_back(where ? match[3].str() + match[4].str() : match[3].str());
  }
  return found;
}

// Lists the root's viewable direct children, topmost first. A window without a name gets an empty
// title, and transientFor stays empty when xprop names no owner.
std::vector<PrivateDesktop::Window> PrivateDesktop::stack() const {
  // xwininfo lists the root's children the topmost first, as
  //   0x400007 "Trov": ("trov" "Trov")  330x160+0+0  +475+12
  static const std::regex line(R"re(^\s*(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)))re");
  static const std::regex owner(R"re(window id # (0x[0-9a-f]+))re");
  std::vector<Window> shown;
  std::istringstream children(outputOf({"xwininfo", "-display", display_, "-root", "-children"}));
  std::string text;
  std::smatch match;
  while (std::getline(children, text)) {
    if (!std::regex_search(text, match, line)) continue;
    Window window{.id = match[1], .title = match[2], .transientFor = {}};
    const std::string about = outputOf({"xwininfo", "-display", display_, "-id", window.id});
    if (about.find("Map State: IsViewable") == std::string::npos) continue;
    // Kept in a variable, because the match holds iterators into the searched text.
    const std::string transient =
        outputOf({"xprop", "-display", display_, "-id", window.id, "WM_TRANSIENT_FOR"});
    // This overwrites `match`; the id and title were copied into `window` before.
    if (std::regex_search(transient, match, owner)) window.transientFor = match[1];
    shown.push_back(std::move(window));
  }
  return shown;
}

// ---- accessibility ------------------------------------------------------------

namespace {

constexpr const char* a11yBusName = "org.a11y.Bus";
constexpr const char* a11yBusPath = "/org/a11y/bus";
constexpr const char* registryName = "org.a11y.atspi.Registry";
// The registry's root and the root object of each program have this same path.
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";

// AT-SPI state bits.
constexpr int stateEnabled = 8;
constexpr int stateShowing = 25;

}  // namespace

// Claims the accessibility names on the watcher's connection and adds their objects. The
// constructor calls it before the thread starts.
void PrivateDesktop::standInForAccessibility() {
  if (sd_bus_request_name(watcherBus_, a11yBusName, 0) < 0 ||
      sd_bus_request_name(watcherBus_, registryName, 0) < 0)
    throw std::runtime_error("could not own the accessibility names");
  // The accessibility bus is this bus, and a screen reader is on.
  sd_bus_add_object(
      watcherBus_, nullptr, a11yBusPath,
      [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
        auto* self = static_cast<PrivateDesktop*>(data);
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
        const std::string member = orEmpty(sd_bus_message_get_member(m));
        // Programs sent to this address for accessibility stay on the same bus, where callerBus_
        // can reach them.
        if (member == "GetAddress")
          return sd_bus_reply_method_return(m, "s", self->busAddress_.c_str());
        // True whichever property is asked for.
        if (member == "Get") return sd_bus_reply_method_return(m, "v", "b", 1);
        if (member == "GetAll")
          return sd_bus_reply_method_return(m, "a{sv}", 2, "IsEnabled", "b", 1,
                                            "ScreenReaderEnabled", "b", 1);
        return 0;
      },
      this);
  // The registry: programs embed their root object in it.
  sd_bus_add_object(
      watcherBus_, nullptr, rootPath,
      [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
        auto* self = static_cast<PrivateDesktop*>(data);
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
        const std::string member = orEmpty(sd_bus_message_get_member(m));
        if (member == "Embed") {
          {
            // The sender's unique name is kept; objects() takes it as `app`.
            std::lock_guard hold(self->lock_);
            self->accessibleApps_.push_back(orEmpty(sd_bus_message_get_sender(m)));
          }
          const char* unique = nullptr;
          sd_bus_get_unique_name(sd_bus_message_get_bus(m), &unique);
          return sd_bus_reply_method_return(m, "(so)", unique, rootPath);
        }
        // Acknowledged only: the program stays in the list.
        if (member == "Unembed") return sd_bus_reply_method_return(m, "");
        return 0;
      },
      this);
}

std::vector<std::string> PrivateDesktop::accessibleApps() const {
  std::lock_guard hold(lock_);
  return accessibleApps_;
}

// Walks a program's accessible objects from its root, depth first, and returns them without the
// root. An object that fails to answer a question keeps that field empty.
std::vector<PrivateDesktop::Accessible> PrivateDesktop::objects(const std::string& app,
                                                                bool hiddenToo) {
  const auto call = [&](const std::string& path, const char* interface, const char* member,
                        sd_bus_message** reply) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(callerBus_, app.c_str(), path.c_str(), interface, member,
                                     &error, reply, "");
    sd_bus_error_free(&error);
    return r >= 0;
  };
  std::vector<Accessible> found;
  // Marks the root's children. When one is visited, the mark is replaced by its own name, which
  // its descendants inherit: a button inside window "Trov" gets window "Trov".
  const std::string topLevel = "\n";  // a path's window when the path is one
  // Paths still to visit, with the window they are in.
  std::vector<std::pair<std::string, std::string>> paths{{rootPath, ""}};
  // The limit ends the walk even if objects name each other as children in a circle.
  while (!paths.empty() && found.size() < 5000) {
    Accessible object;
    object.bus = app;
    object.path = paths.back().first;
    object.window = paths.back().second;
    paths.pop_back();
    sd_bus_message* reply = nullptr;
    if (object.path != rootPath) {
      std::uint64_t states = 0;
      if (call(object.path, accessibleInterface, "GetState", &reply)) {
        const void* words = nullptr;
        size_t size = 0;
        // The states come as 32-bit words, the low one first. `size` is in bytes, so 8 means two
        // words, and bit 25 of the first is "showing".
        if (sd_bus_message_read_array(reply, 'u', &words, &size) >= 0)
          for (size_t i = 0; i < size / 4 && i < 2; ++i)
            states |= std::uint64_t{static_cast<const std::uint32_t*>(words)[i]} << (32 * i);
      }
      reply = sd_bus_message_unref(reply);
      object.shown = states & (std::uint64_t{1} << stateShowing);
      // Its children are never asked for, so everything below a hidden object is left out as well.
      if (!object.shown && !hiddenToo) continue;
      object.enabled = states & (std::uint64_t{1} << stateEnabled);
      const char* text = nullptr;
      if (call(object.path, accessibleInterface, "GetRoleName", &reply) &&
          sd_bus_message_read(reply, "s", &text) >= 0)
        object.role = orEmpty(text);
      reply = sd_bus_message_unref(reply);
      sd_bus_error error = SD_BUS_ERROR_NULL;
      if (sd_bus_get_property(callerBus_, app.c_str(), object.path.c_str(), accessibleInterface,
                              "Name", &error, &reply, "s") >= 0 &&
          sd_bus_message_read(reply, "s", &text) >= 0)
        object.name = orEmpty(text);
      sd_bus_error_free(&error);
      reply = sd_bus_message_unref(reply);
    }
    // Has to follow the reading of the name and precede the children, who take over the result.
    if (object.window == topLevel) object.window = object.name;
    std::vector<std::pair<std::string, std::string>> children;
    if (call(object.path, accessibleInterface, "GetChildren", &reply) &&
        sd_bus_message_enter_container(reply, 'a', "(so)") > 0) {
      const char* bus = nullptr;
      const char* path = nullptr;
      // Children on another connection are skipped, as the calls here go to `app` only.
      while (sd_bus_message_read(reply, "(so)", &bus, &path) > 0)
        if (orEmpty(bus) == app)
          children.emplace_back(orEmpty(path), object.path == rootPath ? topLevel : object.window);
    }
    sd_bus_message_unref(reply);
    // Depth first, in the children's order.
    paths.insert(paths.end(), children.rbegin(), children.rend());
    if (object.path != rootPath) found.push_back(std::move(object));
  }
  return found;
}

// Runs the object's first action, index 0. True needs both a successful call and the program's own
// answer that it was done.
bool PrivateDesktop::press(const Accessible& object) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int done = 0;
  const int r = sd_bus_call_method(callerBus_, object.bus.c_str(), object.path.c_str(),
                                   "org.a11y.atspi.Action", "DoAction", &error, &reply, "i", 0);
  if (r >= 0) sd_bus_message_read(reply, "b", &done);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0 && done;
}

}  // namespace trov::test
