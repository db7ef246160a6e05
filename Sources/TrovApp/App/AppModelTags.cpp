/*
 * Asks the service which tags and share links it offers, and carries out the tag and link wishes
 * that came with a drop once its files have landed. The requests run on workers that hold copies
 * of what they need. Results go back through the main queue, where the model is looked up again
 * because it may have gone meanwhile. Wishes wait in model members until the drop's entries are
 * known, and only verified files of those entries are used.
 */
#include "Platform/Cancelled.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

namespace {

// Rethrowing is the way to look inside an exception_ptr. The address passed on is used while the
// handler keeps the exception alive, and anything not derived from std::exception counts as no
// refusal.
std::optional<RefusedToken> refusedIn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return RefusedToken::from(&e);
  } catch (...) {
  }
  return std::nullopt;
}

bool isCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // The separator goes before every part but the first: "a" and "b" give "a, b", and an empty list
  // gives an empty string.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string files(std::size_t n) {
  return Format::count(static_cast<std::int64_t>(n), "file");
}

// The trov paths of the job's landed files that belong to `entries`.
std::vector<std::string> landedPaths(const TransferJob& job, const std::set<Uuid>& entries) {
  std::vector<std::string> paths;
  for (const auto& item : job.items)
    if (item.state == ItemState::verified && entries.count(item.entryID))
      paths.push_back(job.serverPath(item));
  return paths;
}

}  // namespace

void AppModel::loadTags(Done done) {
  // An engaged optional counts as an answer even when it holds an empty list or false, so a
  // question once answered is not asked again here.
  const bool needTags = !availableTags.get();
  const bool needShares = !sharesSupported.get();
  if (!isConnected() || (!needTags && !needShares)) {
    if (done) done();
    return;
  }
  workers_.start([api = api_, ref = ref(), &queue = env_.queue, needTags, needShares,
                  done = std::move(done)](std::stop_token stop) {
    // A refusal goes to the sign-out check, and nothing more is asked.
    const auto refusedOrNone = [&](const std::exception_ptr& error) {
      // On a refusal `done` is handed to the sign-out check and the worker stops, so the callback
      // is not also run by the closing post below.
      auto refused = refusedIn(error);
      if (!refused) return false;
      queue.post([ref, token = *refused, done] {
        if (auto* model = ref.get()) model->confirmSignOut(token, "the tags check", done);
      });
      return true;
    };
    if (needTags) {
      std::vector<std::string> tags;
      try {
        tags = api->tags(stop);
      } catch (...) {
        const auto error = std::current_exception();
        // A cancelled request ends the worker without publishing anything. Other failures fall
        // through with the list still empty, and that empty list is published as the answer.
        if (isCancelled(error) || refusedOrNone(error)) return;
      }
      queue.post([ref, tags = std::move(tags)] {
        if (auto* model = ref.get()) model->availableTags.set(tags);
      });
    }
    std::optional<bool> supported;
    if (needShares) {
      // Set before the request, so that a failure which is neither a refusal nor a cancellation is
      // published as "not supported".
      supported = false;
      try {
        supported = api->sharesSupported(stop);
      } catch (...) {
        const auto error = std::current_exception();
        if (isCancelled(error) || refusedOrNone(error)) return;
      }
    }
    // Posted after the tags' update, so that the log line describes the new list. `supported`
    // stays empty when shares were not asked about, which leaves the known answer alone.
    queue.post([ref, supported, done] {
      if (auto* model = ref.get()) {
        if (supported) model->sharesSupported.set(supported);
        const auto& tags = model->availableTags.get();
        model->log().write(
            std::string("This trov offers tags: ") + (tags && !tags->empty() ? "yes" : "no") +
            ", share links: " + (model->sharesSupported.get() == true ? "yes" : "no"));
      }
      if (done) done();
    });
  });
}

void AppModel::applyPendingTags() {
  if (pendingTags_.empty()) return;
  // The drop's files are still being added, so none of them has landed:
  // the tags wait for the job's next end.
  if (!wishEntries_) return;
  const std::vector<std::string> tags = std::exchange(pendingTags_, {});
  const auto& job = engine_->job.get();
  if (!job) return;
  const auto paths = landedPaths(*job, *wishEntries_);
  if (paths.empty()) return;
  // The paths and tags are copied into the worker, so a job that changes meanwhile does not alter
  // what gets tagged.
  workers_.start([api = api_, ref = ref(), &queue = env_.queue, tags, paths](std::stop_token stop) {
    std::string line;
    try {
      const std::int64_t applied = api->tagFiles(paths, tags, stop);
      // Both numbers are logged because they can differ: the first counts the files sent, the
      // second is what the service says it applied.
      line = "Tagged " + files(paths.size()) + " with " + joined(tags) + " (" +
             std::to_string(applied) + " applied)";
    } catch (...) {
      line = "Could not put the tags on: " + errorSentence(std::current_exception());
    }
    queue.post([ref, line] {
      if (auto* model = ref.get()) model->log().write(line);
    });
  });
}

void AppModel::makePendingShare() {
  if (!pendingShare_) return;
  const auto& job = engine_->job.get();
  // Without a job, or before the drop's files are in it, the wish waits for
  // the next job end.
  if (!job || !wishEntries_) return;
  // Cleared before the worker starts, so another job end while the link is being made does not ask
  // for a second one.
  pendingShare_ = false;
  const auto paths = landedPaths(*job, *wishEntries_);
  if (paths.empty()) return;
  workers_.start([api = api_, ref = ref(), &queue = env_.queue, &clipboard = env_.clipboard,
                  paths](std::stop_token stop) {
    std::optional<TrovShare> share;
    std::exception_ptr error;
    try {
      share = api->createShare(paths, stop);
    } catch (...) {
      error = std::current_exception();
    }
    // Exactly one of `share` and `error` is set here, so getting past the share branch means there
    // is an error to describe.
    queue.post([ref, &clipboard, share, error, count = paths.size()] {
      auto* model = ref.get();
      if (share) {
        clipboard.setText(share->url);  // the link is the person's even when the model has gone
        if (!model) return;
        // A link that was made proves that the service supports them, whatever the earlier check
        // answered.
        model->sharesSupported.set(true);
        model->noteActivity(
            "Copied a link to " + files(count) + ", " +
                (share->expires ? "runs out " + *share->expires : std::string("no expiry given")),
            "link");
        model->log().write("Share link for " + files(count) + " copied to the clipboard");
        model->notify("Share link copied", share->describe(), "share-", {}, true);
        return;
      }
      if (!model) return;
      const std::string why = errorSentence(error);
      model->sharesSupported.set(false);
      model->log().write("Could not make a share link: " + why);
      model->notify("The files landed, but there is no link", why, "share-", {}, true);
    });
  });
}

}  // namespace trov
