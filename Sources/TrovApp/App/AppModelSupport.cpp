#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/Text.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovApp/Mount/DomainFinderMount.hpp"

namespace trov {

namespace {

constexpr std::size_t logPieces = 300;

// The last `count` pieces of `text` split at every line feed, empty pieces
// kept (a text ending in a line feed ends with an empty piece).
std::vector<std::string_view> lastPieces(std::string_view text, std::size_t count) {
  std::vector<std::string_view> pieces;
  std::size_t end = text.size();
  while (pieces.size() < count) {
    const auto feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    if (feed == std::string_view::npos) {
      pieces.push_back(text.substr(0, end));
      break;
    }
    pieces.push_back(text.substr(feed + 1, end - feed - 1));
    end = feed;
  }
  return {pieces.rbegin(), pieces.rend()};
}

std::string opLine(const SyncOp& op) {
  return std::string(rawValue(op.state)) + ": " + std::string(rawValue(op.kind)) + " " + op.path +
         " (" + op.reason.value_or("") + ")";
}

// The address the person keeps in the settings, not one an option or the
// environment put in force for this run.
std::string storedServer(const AppSettings& inForce, ServerSource source,
                         const UserDefaults& defaults) {
  if (source == ServerSource::builtIn) return inForce.serverURL;
  const auto stored = AppSettings::fromStored(defaults.data(AppSettings::defaultsKey));
  if (!stored || !AppSettings::isServer(stored->serverURL))
    return std::string(AppSettings::builtInServer);
  return stored->serverURL;
}

}  // namespace

void AppModel::copySupportDetails() {
  const AppSettings& s = settings();
  const SyncSummary& summary = sync.get();
  std::vector<std::string> lines;
  lines.push_back("Trov " + AppVersion::versionText(env_.bundle.shortVersion) + " on " +
                  s.deviceName + ", " + env_.process.osVersion);
  lines.push_back("Signed in as " + (s.email.empty() ? std::string("nobody") : s.email) + " to " +
                  s.clientName + " at " + storedServer(s, serverSource.get(), env_.defaults));
  lines.push_back("File manager: " + std::to_string(summary.sending.size()) + " sending, " +
                  std::to_string(summary.waiting.size()) + " waiting, " +
                  std::to_string(summary.problems.size()) + " needing a look; its own log is " +
                  DomainFinderMount::hostLogBeside(log_->path()).string());
  lines.emplace_back();
  for (const auto& op : summary.problems) lines.push_back(opLine(op));
  for (const auto& op : summary.waiting) lines.push_back(opLine(op));
  lines.emplace_back();
  if (const auto text = readFile(log_->path()); text && isValidUtf8(*text)) {
    const auto shown = Diagnostics::withoutToken(*text, tokenBox_->token());
    for (const auto piece : lastPieces(shown, logPieces)) lines.emplace_back(piece);
  }
  std::string details;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) details += '\n';
    details += lines[i];
  }
  env_.clipboard.setText(details);
}

}  // namespace trov
