// TrovFinderUI: the windows of the file manager's share and job actions.
//
//   TrovFinderUI --action ID [--domain D] PATH…   exit 0 when done, 1 when cancelled
//   TrovFinderUI --error CODE [--domain D]        says why the trov cannot be reached
#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "FinderUIText.hpp"
#include "FinderUIWindows.hpp"
#include "MountLocator.hpp"
#include "Platform/MainBundle.hpp"
#include "TrovCore/Model/ExtensionLog.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovDesign/DesignStyle.hpp"
#include "TrovDesign/QtMainQueue.hpp"

namespace {

using namespace trov;

// The status 2 keeps a wrong command line apart from done (0) and cancelled (1).
int usage() {
  std::cerr << "usage: TrovFinderUI --action ID [--domain D] PATH…\n"
               "       TrovFinderUI --error CODE [--domain D]\n";
  return 2;
}

// Once parse has returned it, exactly one of action and error is set, which main relies on when it
// reads error without a check.
struct Request {
  std::optional<std::string> action;
  std::optional<std::string> error;
  std::optional<std::string> domain;
  std::vector<std::string> items;
};

// An option given twice keeps its last value. An option at the very end has no value, so it falls
// through to the "--" test and the whole line is refused.
std::optional<Request> parse(const std::vector<std::string>& args) {
  Request r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--action" && hasValue) {
      r.action = args[++i];
    } else if (a == "--error" && hasValue) {
      r.error = args[++i];
    } else if (a == "--domain" && hasValue) {
      r.domain = args[++i];
    } else if (a == "--") {
      // Whatever follows is a path, even with leading dashes: "--action x -- --a.txt" gives the
      // one item "--a.txt".
      r.items.insert(r.items.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.rfind("--", 0) == 0) {
      return std::nullopt;
    } else {
      r.items.push_back(a);
    }
  }
  if (r.action.has_value() == r.error.has_value()) return std::nullopt;
  return r;
}

// The sentence of a file-provider error the host met on the domain's root.
std::string errorSentence(const std::string& code) {
  // Compared as text, so a code that is not a number needs no parsing and ends in the general
  // sentence below.
  if (code == std::to_string(static_cast<int>(ProviderError::Code::notAuthenticated)))
    return "The trov did not accept this computer. Sign in again " + std::string(signInWhere) + ".";
  if (code == std::to_string(static_cast<int>(ProviderError::Code::serverUnreachable)))
    return "The trov cannot be reached right now.";
  return "The trov answered with error " + code + ".";
}

}  // namespace

int main(int argc, char** argv) {
  MainBundle::setIdentifier("example.trov.mac.TrovFinderUI");
  // A group that is already set is kept; the default has to be in place before SharedStore is
  // asked for its folder and group below.
  if (!MainBundle::infoString(SharedStore::infoKey))
    MainBundle::setInfoString(SharedStore::infoKey, "group.example.trov");
  // Read before QApplication exists, so a wrong command line ends without needing a display.
  const auto request = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) return usage();

  // Qt picks its platform when QApplication is constructed, so this must come first. Without a
  // display or an explicit choice, the offscreen platform lets the program run where it would
  // otherwise abort.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setStyle(new DesignStyle);
  QtMainQueue queue;

  const auto group = SharedStore::folder();
  const Logger logger("example.trov.mac", "finderui", std::make_shared<StandardErrorLog>());
  const std::shared_ptr<TransferLog> extensions = ExtensionLog::writerFor(group);
  const auto groupID = SharedStore::groupID();
  SocketClipboard clipboard(groupID ? SocketClipboard::applicationSocket(*groupID) : std::nullopt);
  FinderUIPorts ports{.queue = queue,
                      .clipboard = clipboard,
                      .group = group,
                      .log = [&logger, extensions](LogLevel level, const std::string& line) {
                        if (level == LogLevel::error)
                          logger.error("{}", publicArg(line));
                        else
                          logger.info("{}", publicArg(line));
                        if (extensions) ExtensionLog::note(*extensions, "finderui", line);
                      }};

  // Counts as cancelled until the window reports a completed request.
  int status = 1;
  // Declared ahead of the window because the window's callbacks refer to it, while the controller
  // in turn needs the window. It is filled in below, and cancel and done must not run before that.
  std::unique_ptr<FinderUIController> controller;
  FinderUIWindow window({.cancel = [&] { controller->cancel(); },
                         .done = [&] { controller->finish(); },
                         .ended =
                             [&](bool completed, const ProviderError* error) {
                               status = completed ? 0 : 1;
                               if (error)
                                 std::cerr << "TrovFinderUI: cancelled (" << error->domain() << " "
                                           << error->code() << ")" << std::endl;
                               // Ends app.exec() below with this status.
                               QCoreApplication::exit(status);
                             }});
  controller = std::make_unique<FinderUIController>(FinderUIController::Options{
      .ports = ports,
      .window = window,
      .locatorFor = [](const std::string& domain) -> std::shared_ptr<FinderUIController::Locator> {
        return MountLocator::forDomain(domain);
      },
      .makeAPI = [group](const SharedConnection& connection,
                         const std::string& url) -> std::shared_ptr<TrovAPI> {
        auto lan = std::make_shared<LANRouter>(
            LANRouter::load(group, SystemClock::shared().now(), std::chrono::seconds(600)));
        // The closure holds its own copy of the token, so it does not depend on the connection
        // passed in.
        return std::make_shared<HTTPTrovAPI>(
            url, [token = connection.token]() -> std::optional<std::string> { return token; },
            std::move(lan), "Finder");
      }});

  if (request->action)
    controller->prepareForAction(*request->action, request->items, request->domain);
  else
    controller->prepareForError(errorSentence(*request->error));
  window.show();
  const int code = app.exec();
  // Locals go in reverse order, which would destroy the window first; this ends the controller
  // while the window it was given still exists.
  controller.reset();
  // When the loop ends with 0 and no request was reported complete, status is still 1, so the
  // caller sees a cancel.
  return code == 0 ? status : code;
}
