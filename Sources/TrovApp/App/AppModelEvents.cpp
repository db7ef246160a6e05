#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {

namespace {

// How a finished job names where its files went: "the trov" for the root,
// else the destination's last non-empty component, else the destination.
std::string placeOf(const std::string& destination) {
  if (destination.empty()) return "the trov";
  std::string last;
  std::size_t start = 0;
  while (start <= destination.size()) {
    const std::size_t slash = std::min(destination.find('/', start), destination.size());
    if (slash > start) last = destination.substr(start, slash - start);
    start = slash + 1;
  }
  return last.empty() ? destination : last;
}

std::string files(std::int64_t n) {
  return Format::count(n, "file");
}

}  // namespace

void AppModel::handle(const TransferEngine::Event& event) {
  if (const auto* finished = std::get_if<TransferEngine::JobFinished>(&event)) {
    const auto& job = engine_->job.get();
    if (job && job->ingest) {
      // Files waiting on a decision are not in the trov either.
      ingest_->ingestFinished(finished->verified, finished->failed + finished->conflicts);
      return;
    }
    const std::string title = job ? job->title : "Trov";
    const std::string destination = job ? job->destination : "";
    drops_->jobFinished();

    if (finished->verified > 0)
      noteActivity("Put " + files(finished->verified) + " in " + placeOf(destination), "put");
    if (finished->failed > 0)
      noteActivity(files(finished->failed) + " from " + title + " did not land", "failed");
    std::string body = files(finished->verified) + " landed and checked.";
    if (finished->failed > 0) body += " " + files(finished->failed) + " did not land.";
    if (finished->conflicts > 0) body += " " + files(finished->conflicts) + " need a decision.";
    if (finished->skipped > 0) body += " " + std::to_string(finished->skipped) + " skipped.";
    notify(finished->failed == 0 ? title + " is in the trov" : title + ": some files did not land",
           body, "finished-", {}, true);
  } else if (const auto* decision = std::get_if<TransferEngine::DecisionNeeded>(&event)) {
    notify("A different " + decision->name + " is already in the trov",
           "Replace or skip in Trov's panel.", "decision-", {}, true);
  } else if (const auto* refused = std::get_if<TransferEngine::SignedOut>(&event)) {
    env_.queue.post([ref = ref(), token = refused->token] {
      // Once the queue goes on again, this refusal was answered already: it
      // came late from another upload of the same moment.
      if (auto* model = ref.get(); model && model->engine().pausedByTrov())
        model->session().confirmSignOut(token, "the upload queue");
    });
  } else if (const auto* setAside = std::get_if<TransferEngine::QueueSetAside>(&event)) {
    // Once, as the damaged files go aside (at start, or at the first save
    // that can write what was kept): the transfer log says why, and the
    // person learns that nothing was thrown away and where it went, every
    // file named (a journal goes beside its queue.json under the same
    // time). In the activity the kept names are the entry's place, a line
    // of its own that the panel cuts to fit: they are too long to share the
    // sentence's two lines.
    std::string kept;
    for (const auto& name : setAside->names) kept += (kept.empty() ? "" : " and ") + name;
    const std::string title = setAside->partly ? "Part of the saved queue could not be read"
                                               : "The saved queue could not be read";
    noteActivity(title, "failed", "Kept as " + kept);
    notify(title, title + "; it was kept as " + kept + ".", "queue-", {}, true);
  } else if (std::holds_alternative<TransferEngine::NoToken>(event)) {
    log_->write("Trov has no token to send with; the queue is waiting");
    if (tokenRead_.kind() == Keychain::TokenRead::Kind::missing && !envToken_)
      showConnect.set(true);
  }
  // ItemFailed: the engine has logged it and keeps the file as failed.
}

void AppModel::noteActivity(const std::string& text, const std::string& kind,
                            std::optional<std::string> place) {
  ActivityEntry entry;
  entry.id = Uuid::random();
  entry.at = env_.clock().now();
  entry.text = text;
  entry.kind = kind;
  entry.place = std::move(place);
  SharedActivity::append(entry, SharedStore::folder());
  refreshActivity();
}

void AppModel::refreshActivity() {
  auto list = SharedActivity::read(SharedStore::folder());
  if (list != activity.get()) activity.set(std::move(list));
}

void AppModel::notify(const std::string& title, const std::string& body,
                      const std::string& idPrefix,
                      const std::map<std::string, std::string>& userInfo, bool sound) {
  if (!env_.bundle.identifier) return;  // an unbundled build shows nothing
  env_.notifier.post(UserNotification{.id = idPrefix + Uuid::random().uuidString(),
                                      .title = title,
                                      .body = body,
                                      .userInfo = userInfo,
                                      .sound = sound});
}

}  // namespace trov
