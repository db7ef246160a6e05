#include "TrovApp/App/Launch.hpp"

#include <algorithm>
#include <string_view>

#include "Platform/Files.hpp"
#include "Platform/UnicodeText.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/StartupOptions.hpp"

namespace trov {

namespace {

namespace fs = std::filesystem;

// By path, Unicode scalars of the canonical composed form compared in
// order: upper case before lower case, no locale rules.
std::vector<fs::path> sortedByPath(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& p : paths) keyed.emplace_back(canonicalForm(p), p);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& [key, p] : keyed) out.push_back(std::move(p));
  return out;
}

}  // namespace

LaunchRequest LaunchRequest::scan(const std::vector<std::string>& arguments,
                                  const fs::path& workingFolder) {
  LaunchRequest request;
  request.adds = StartupOptions::scan(arguments, workingFolder).adds;
  bool onlyFiles = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (onlyFiles || arg.empty() || arg[0] != '-') {
      request.opened.push_back(absolutePath(arg, workingFolder));
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "--service") {
      const std::string verb = i + 1 < arguments.size() ? arguments[i + 1] : "";
      if (verb != "add" && verb != "share") {
        request.problem = "Trov: --service takes add or share, then the files";
        return request;
      }
      request.service = true;
      request.share = verb == "share";
      for (std::size_t j = i + 2; j < arguments.size(); ++j)
        request.serviceFiles.push_back(absolutePath(arguments[j], workingFolder));
      if (request.serviceFiles.empty())
        request.problem = "Nothing that Trov can put away was selected.";
      return request;
    } else if (StartupOptions::takesValue(arg)) {
      ++i;  // its value; --add's are read above
    }
  }
  return request;
}

std::vector<AppSocket::Message> LaunchRequest::handOver() const {
  using Open = AppSocket::Open;
  std::vector<AppSocket::Message> messages;
  std::vector<std::string> files = adds;
  files.insert(files.end(), opened.begin(), opened.end());
  // Made in place: GCC 12 takes a variant copied from a temporary for
  // uninitialised. From a braced Open: clang 14 cannot make an aggregate
  // from parentheses.
  if (!files.empty())
    messages.emplace_back(std::in_place_type<Open>,
                          Open{Open::Source::dock, std::move(files), false});
  if (!serviceFiles.empty())
    messages.emplace_back(std::in_place_type<Open>,
                          Open{Open::Source::services, serviceFiles, share});
  if (messages.empty()) messages.emplace_back(std::in_place_type<AppSocket::Activate>);
  return messages;
}

std::vector<AppSocket::Message> LaunchRequest::atLaunch() const {
  LaunchRequest mine = *this;
  mine.adds.clear();
  auto messages = mine.handOver();
  if (std::holds_alternative<AppSocket::Activate>(messages.front())) messages.clear();
  return messages;
}

bool receive(AppModel* model, Clipboard& clipboard, const std::function<void()>& activate,
             const AppSocket::Message& message) {
  if (const auto* copy = std::get_if<AppSocket::Copy>(&message)) {
    return clipboard.setText(copy->text);
  }
  if (std::holds_alternative<AppSocket::Activate>(message)) {
    if (activate) activate();
    return true;
  }
  if (!model) return false;
  const auto& open = std::get<AppSocket::Open>(message);
  const bool services = open.source == AppSocket::Open::Source::services;
  model->drops().offerDrop(sortedByPath(open.paths),
                           services ? DropSource::services() : DropSource::dock(), std::nullopt,
                           {.wantsShare = services && open.share});
  return true;
}

int handOverToRunningCopy(const LaunchRequest& request, const std::optional<std::string>& group,
                          Sleeper& sleeper, std::ostream& console) {
  if (request.problem) {
    console << *request.problem << std::endl;
    return 1;
  }
  const auto socket = group ? AppSocket::path(*group) : std::nullopt;
  if (!socket) {
    console << "Trov is already running, but cannot be reached without XDG_RUNTIME_DIR"
            << std::endl;
    return 1;
  }
  for (const auto& message : request.handOver()) {
    std::optional<bool> taken;
    try {
      // About eight seconds in all, for a copy that is still starting.
      for (int attempt = 0; attempt < 8 && !taken; ++attempt) {
        if (attempt) sleeper.sleep(std::chrono::milliseconds(125 << std::min(attempt, 3)), {});
        taken = AppSocket::send(*socket, message);
      }
    } catch (const std::exception& e) {
      console << "Trov could not hand over these files: " << e.what() << std::endl;
      return 1;
    }
    if (taken != true) {
      console << "Trov is already running, but did not answer at " << socket->string() << std::endl;
      return 1;
    }
  }
  return 0;
}

std::unique_ptr<AppSocketServer> listenForHandOvers(AppModel& model, Clipboard& clipboard,
                                                    std::function<void()> activate,
                                                    const LaunchRequest& launch) {
  for (const auto& message : launch.atLaunch()) receive(&model, clipboard, activate, message);
  const auto& group = model.env().bundle.group;
  const auto socket = group ? AppSocket::path(*group) : std::nullopt;
  if (!socket) {
    model.log().write("Other programs cannot reach Trov: there is no XDG_RUNTIME_DIR");
    return nullptr;
  }
  try {
    return std::make_unique<AppSocketServer>(
        *socket, model.env().queue,
        [ref = model.ref(), &clipboard, activate = std::move(activate)](
            const AppSocket::Message& message, const AppSocketServer::Reply& reply) {
          reply(receive(ref.get(), clipboard, activate, message));
        },
        [log = &model.log()](const std::string& line) { log->write(line); });
  } catch (const FileError& e) {
    model.log().write("Other programs cannot reach Trov: " + std::string(e.what()));
    return nullptr;
  }
}

}  // namespace trov
