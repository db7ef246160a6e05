#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/AppSocket.hpp"
#include "Platform/Clock.hpp"

namespace trov {

class AppModel;
class Clipboard;

// The files a start of Trov was given, besides its options:
//   Trov --add a --add b          files chosen to add
//   Trov FILE…                    files opened with the application (a desktop entry's %F)
//   Trov --service add|share FILE…  the file manager's actions
// Every argument after "--service" and its verb is a file. Other arguments
// that begin with "-" are options (those of StartupOptions take the next
// argument as their value); the rest, and everything after "--", are files.
// Relative paths are made absolute against the working folder.
struct LaunchRequest {
  std::vector<std::string> adds{};
  std::vector<std::string> opened{};
  bool service = false;  // "--service" with a known verb
  bool share = false;    // the verb is "share"
  std::vector<std::string> serviceFiles{};
  // What to tell the person, for a verb that is unknown or came without files.
  std::optional<std::string> problem{};

  static LaunchRequest scan(const std::vector<std::string>& arguments,
                            const std::filesystem::path& workingFolder);

  // What a second launch hands to the running copy: its files (--add and
  // opened ones as one drop from the Dock, the actions' files as another),
  // or, without files, a request to come forward.
  std::vector<AppSocket::Message> handOver() const;
  // What the first copy offers itself at start: the opened files and the
  // actions' files (the model's start-up offers --add on its own).
  std::vector<AppSocket::Message> atLaunch() const;

  bool operator==(const LaunchRequest&) const = default;
};

// Carries out one message of the application's socket on the main queue:
// files become a drop (sorted by path, as the desktop hands them over
// unsorted), clipboard text goes on the clipboard, and activation calls
// `activate`. False when it could not be carried out.
bool receive(AppModel* model, Clipboard& clipboard, const std::function<void()>& activate,
             const AppSocket::Message& message);

// A second start of Trov, once the single-instance check has found another
// copy: hands it what this start asks (see LaunchRequest::handOver), says on
// `console` what went wrong if anything did, and answers the exit status. A
// copy that has just started may not listen yet; the hand-over tries again
// for a few seconds.
int handOverToRunningCopy(const LaunchRequest& request, const std::optional<std::string>& group,
                          Sleeper& sleeper, std::ostream& console);

// The running copy's end: listens on the application's socket for as long
// as the answer lives, carries out what arrives (receive), and first offers
// the files this copy was started with. None when there is no socket to
// listen on (no XDG_RUNTIME_DIR, no group); the log says why. The answer
// goes before the model does.
std::unique_ptr<AppSocketServer> listenForHandOvers(AppModel& model, Clipboard& clipboard,
                                                    std::function<void()> activate,
                                                    const LaunchRequest& launch);

}  // namespace trov
