/*
 * Carries the choice of a job from typed text to a filing. Text and picks pass through setTyped,
 * which matches them at once against the jobs at hand and asks for new ones after a pause; file
 * then sends the ids with the chosen job. The slow calls run through background_ on copies of the
 * actions and ids, and their callbacks set the published fields, with failures ending up in
 * problem.
 */
#include "JobModel.hpp"

#include "FinderUIText.hpp"
#include "Platform/Text.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

namespace trov {

JobModel::JobModel(FinderUIPorts ports, TrovActions actions, std::vector<std::int64_t> ids)
    : ports_(std::move(ports)),
      actions_(std::move(actions)),
      ids_(std::move(ids)),
      background_(ports_.queue) {}

void JobModel::load() {
  struct Loaded {
    std::vector<TrovItem> items;
    std::optional<std::vector<TrovJob>> jobs;
    std::exception_ptr error;
  };
  background_.run<Loaded>(
      [actions = actions_, ids = ids_](std::stop_token stop) {
        Loaded loaded;
        try {
          loaded.items = actions.items(ids, stop);
          loaded.jobs = actions.findJobs("", stop);
        } catch (...) {
          loaded.error = std::current_exception();
        }
        return loaded;
      },
      [this](Loaded loaded) {
        // The items stay when the job list fails after them.
        items.set(std::move(loaded.items));
        if (loaded.jobs) suggestions.set(std::move(*loaded.jobs));
        if (loaded.error) problem.set(describe(loaded.error));
      },
      [this](std::exception_ptr error) { problem.set(describe(error)); });
}

// Surrounding blanks and letter case do not count: with a suggestion whose ref is "J12", the text
// " j12 " finds it, while "J1" finds nothing. The first match wins.
std::optional<TrovJob> JobModel::matching(const std::string& text) const {
  const std::string q = trimmedBlanks(text);
  for (const auto& job : suggestions.get())
    if (equalIgnoringCase(job.ref, q)) return job;
  return std::nullopt;
}

void JobModel::setTyped(std::string text) {
  // Text already held starts no second lookup and leaves the choice alone.
  if (text == typed.get()) return;
  typed.set(std::move(text));
  typedChanged();
}

void JobModel::typedChanged() {
  // This also drops a choice whose ref the text no longer names, so file cannot use a job the
  // field has moved away from.
  chosen.set(matching(typed.get()));
  // The number tells a late answer from a current one: if lookup 4 is still running when the text
  // changes, lookups_ becomes 5 and the jobs or the error of 4 are ignored.
  const std::uint64_t number = ++lookups_;
  lookup_ = ports_.queue.schedule(debounce, [this, number, query = typed.get()] {
    background_.run<std::vector<TrovJob>>(
        [actions = actions_, query](std::stop_token stop) { return actions.findJobs(query, stop); },
        [this, number, query](std::vector<TrovJob> jobs) {
          if (number != lookups_) return;  // superseded
          suggestions.set(std::move(jobs));
          // The new list may hold the exact ref that the old one lacked; a choice already made
          // stands.
          if (!chosen.get()) chosen.set(matching(query));
        },
        [this, number](std::exception_ptr error) {
          if (number != lookups_) return;
          problem.set(describe(error));
        });
  });
}

void JobModel::pick(const TrovJob& job) {
  // Set before the text, because setTyped returns early when the field already holds this ref.
  chosen.set(job);
  setTyped(job.ref);
}

void JobModel::file() {
  // Return in the field comes here too: nothing is filed before the items are known.
  if (!chosen.get() || working.get() || items->empty()) return;
  const TrovJob job = *chosen.get();
  working.set(true);
  problem.set(std::nullopt);
  background_.run<std::int64_t>(
      [actions = actions_, ids = ids_, job](std::stop_token stop) {
        return actions.fileAgainstJob(ids, job, stop);
      },
      [this, job](std::int64_t number) {
        // Set before filed, so that a redraw caused by filed finds the job in place.
        filedJob.set(job);
        filed.set(number);
        ActivityEntry entry;
        entry.at = ports_.queue.clock().now();
        entry.text = "Put job number " + job.ref + " on " + what();
        entry.kind = "job";
        SharedActivity::append(entry, ports_.group);
        working.set(false);
      },
      [this](std::exception_ptr error) {
        problem.set(describe(error));
        working.set(false);
      });
}

std::string JobModel::what() const {
  return TrovActions::describe(items.get());
}

std::string JobModel::title() const {
  if (filed.get()) return "Filed";
  const std::string w = what();
  return "Which job is " + (w.empty() ? std::string("this") : w) + " for?";
}

std::string JobModel::fileButton() const {
  if (working.get()) return "Filing";
  if (chosen.get()) return "File against " + chosen->value().ref;
  return "File";
}

std::vector<TrovJob> JobModel::rows() const {
  const auto& all = suggestions.get();
  // Nine suggestions give the first six, two give both; taking the smaller count keeps the end
  // iterator inside the list.
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), rowsShown))};
}

bool JobModel::showsNoMatch() const {
  return suggestions->empty() && !problem.get() && !typed->empty();
}

std::string JobModel::details(const TrovJob& job) {
  std::string out = job.title;
  if (!job.client.empty()) out += (out.empty() ? "" : ", ") + job.client;
  return out;
}

}  // namespace trov
