/*
 * Turns a file-manager request into what its window shows. An action needs a stored connection;
 * its item identifiers are then resolved to numeric ids on a background worker while a waiting
 * notice stands, and the outcome returns to the main queue, where it becomes a share or a job
 * model. The window holds the model, and the controller keeps only a weak reference to a share so
 * that cancel can reach it.
 */
#include "FinderUIController.hpp"

#include "FinderUIText.hpp"
#include "TrovProvider/ItemIdentity.hpp"

namespace trov {

FinderUIController::FinderUIController(Options options)
    : options_(std::move(options)), background_(options_.ports.queue) {}

void FinderUIController::log(LogLevel level, const std::string& line) const {
  if (options_.ports.log) options_.ports.log(level, line);
}

void FinderUIController::show(const Notice& notice) {
  options_.window.showNotice(notice);
}

void FinderUIController::prepareForAction(const std::string& action,
                                          const std::vector<std::string>& identifiers,
                                          const std::optional<std::string>& domain) {
  log(LogLevel::info,
      "window for " + action + " on " + std::to_string(identifiers.size()) + " items");
  const auto connection = SharedStore::read(options_.ports.group);
  const auto url = connection ? connection->serverURL() : std::nullopt;
  // A missing connection and one without a server URL end alike, before an API is made.
  if (!url) {
    show({"Not signed in", "Sign in " + std::string(signInWhere) + ".", false});
    return;
  }
  auto api = options_.makeAPI(*connection, *url);
  const bool job = action == TrovActions::jobNumberAction;
  show({job ? "Which job is this for?" : "Share this", "One moment.", true});

  // Without a domain or a locator factory this stays null, and resolve can then use only
  // identifiers that ItemIdentity reads directly.
  auto locator = domain && options_.locatorFor ? options_.locatorFor(*domain) : nullptr;
  const ItemIdentity identity(connection->rootID);
  // The worker's copy of `locator` keeps it alive while resolve uses the bare pointer. Problems
  // are logged from the worker's thread and the other lines from the main queue, so ports.log must
  // bear both.
  background_.run<std::vector<std::int64_t>>(
      [this, identifiers, identity, domain, locator](std::stop_token) {
        return resolve(identifiers, identity, domain, locator.get(),
                       [this](const std::string& line) { log(LogLevel::error, line); });
      },
      [this, action, api, clientName = connection->clientName,
       count = identifiers.size()](std::vector<std::int64_t> ids) {
        // The counts differ when items were left out: with one of three unresolvable this logs
        // "resolved 2 of 3 items", and the window opens on those two.
        log(LogLevel::info,
            "resolved " + std::to_string(ids.size()) + " of " + std::to_string(count) + " items");
        if (action == TrovActions::shareAction) {
          auto model =
              std::make_shared<ShareModel>(options_.ports, TrovActions(api), ids, clientName);
          // Kept before the model is moved into the window, for a later cancel.
          share_ = model;
          options_.window.showShare(std::move(model));
        } else if (action == TrovActions::jobNumberAction) {
          // A job replaces the share, so a cancel from here on must not reach the earlier model.
          share_.reset();
          options_.window.showJob(
              std::make_shared<JobModel>(options_.ports, TrovActions(api), ids));
        } else {
          show({"Trov cannot do that.", action, false});
        }
      },
      [](std::exception_ptr) {});
}

// Gives ids in the order of `identifiers`, repeats included. An item that cannot be resolved is
// reported through `problem` and skipped, so one failure does not cost the others.
std::vector<std::int64_t> FinderUIController::resolve(
    const std::vector<std::string>& identifiers, const ItemIdentity& identity,
    const std::optional<std::string>& domain, Locator* locator,
    const std::function<void(const std::string&)>& problem) {
  std::vector<std::int64_t> ids;
  for (const auto& identifier : identifiers) {
    if (const auto id = identity.trovID(FileProviderItemIdentifier(identifier))) {
      ids.push_back(*id);
      continue;
    }
    if (!locator) {
      problem("no manager for domain " + domain.value_or("none"));
      continue;
    }
    std::filesystem::path url;
    std::optional<std::string> found;
    try {
      // The long way round: the identifier leads to the file's visible place, and the file there
      // to the identifier its provider knows it by, which is tried against `identity` once more
      // below.
      url = locator->userVisibleURL(identifier);
      found = locator->identifierOfFile(url);
      // Thrown so that a file without an identifier is reported by the same handler as a locator
      // that failed.
      if (!found)
        throw ProviderError::fileProvider(ProviderError::Code::noSuchItem,
                                          "The item could not be found.");
    } catch (...) {
      const auto error = ProviderError::bridge(std::current_exception());
      problem("could not resolve " + identifier + ": " +
              error.localizedDescription().value_or(error.what()));
      continue;
    }
    if (const auto id = identity.trovID(FileProviderItemIdentifier(*found))) {
      ids.push_back(*id);
      continue;
    }
    problem("provider identifier " + *found + " for " + url.filename().string() +
            " is not the trov's");
  }
  return ids;
}

void FinderUIController::prepareForError(const std::string& description) {
  log(LogLevel::error, "asked to show an error: " + description);
  show({"Cannot reach the trov", description, false});
}

void FinderUIController::cancel() {
  // A link still being made must not reach the clipboard once the person has left.
  if (const auto share = share_.lock()) share->cancel();
  // Sent whether or not a share was still there to cancel.
  options_.window.cancelRequest(ProviderError(std::string(cancelDomain), cancelCode, std::nullopt));
}

void FinderUIController::finish() {
  options_.window.completeRequest();
}

}  // namespace trov
