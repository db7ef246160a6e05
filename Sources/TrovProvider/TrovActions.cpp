/*
 * Carries out actions on chosen items by turning their ids into the service's current paths and
 * sending those in one request. The path lookup goes through items, which refuses an empty choice,
 * so sharing and filing share that check. Failures of the service pass through unchanged, except
 * that the job calls translate some into a Refusal.
 */
#include "TrovProvider/TrovActions.hpp"

#include "Platform/Text.hpp"

namespace trov {
namespace {

// Only for errors of the job calls, where these statuses are read as having no job book.
bool isNoJobBook(const TrovAPIError& e) {
  return e.kind() == TrovAPIError::Kind::server && (e.status() == 404 || e.status() == 405);
}

}  // namespace

TrovActions::Refusal::Refusal(Kind kind, std::string action)
    : kind_(kind), action_(std::move(action)) {
  switch (kind_) {
    case Kind::notOurs:
      description_ = "Trov does not know what to do with " + action_ + ".";
      break;
    case Kind::nothingChosen:
      description_ = "Nothing was chosen.";
      break;
    case Kind::noJobBook:
      description_ = "This trov has no job book connected.";
      break;
  }
}

std::vector<TrovItem> TrovActions::items(const std::vector<std::int64_t>& ids,
                                         std::stop_token stop) const {
  if (ids.empty()) throw Refusal::nothingChosen();
  std::vector<TrovItem> found;
  // One request per id, in the given order, so a repeated id is asked for and listed again.
  for (std::int64_t id : ids) found.push_back(api_->item(id, stop));
  return found;
}

std::vector<std::string> TrovActions::paths(const std::vector<std::int64_t>& ids,
                                            std::stop_token stop) const {
  std::vector<std::string> out;
  for (const TrovItem& item : items(ids, stop)) out.push_back(item.path);
  return out;
}

TrovShare TrovActions::copyLink(const std::vector<std::int64_t>& ids, std::stop_token stop) const {
  return api_->createShare(ShareRequest{paths(ids, stop), ShareAudience::link, std::nullopt, ""},
                           stop);
}

TrovShare TrovActions::share(const std::vector<std::int64_t>& ids, ShareAudience audience,
                             std::optional<ShareExpiry> expiry, const std::string& message,
                             std::stop_token stop) const {
  // The paths are looked up before the share is created, so a failed lookup leaves no share
  // behind.
  auto chosen = paths(ids, stop);
  return api_->createShare(
      ShareRequest{std::move(chosen), audience, expiry, trimmedWhitespaceAndNewlines(message)},
      stop);
}

std::vector<TrovJob> TrovActions::findJobs(const std::string& query, std::stop_token stop) const {
  try {
    return api_->findJobs(query, stop);
  } catch (const TrovAPIError& e) {
    if (isNoJobBook(e)) throw Refusal::noJobBook();
    throw;
  }
}

std::int64_t TrovActions::fileAgainstJob(const std::vector<std::int64_t>& ids, const TrovJob& job,
                                         std::stop_token stop) const {
  // Kept outside the try: a 404 for a chosen item must not be reported as a missing job book.
  auto chosen = paths(ids, stop);
  try {
    return api_->fileAgainstJob(chosen, job.id, stop);
  } catch (const TrovAPIError& e) {
    if (isNoJobBook(e)) throw Refusal::noJobBook();
    throw;
  }
}

TrovShare TrovActions::perform(std::string_view action, const std::vector<std::int64_t>& ids,
                               std::stop_token stop) const {
  // The share and job identifiers are refused here too, since those actions need an audience or a
  // job that this signature does not carry.
  if (action != copyLinkAction) throw Refusal::notOurs(std::string(action));
  return copyLink(ids, stop);
}

std::string TrovActions::describe(const std::vector<TrovItem>& items) {
  if (items.empty()) return {};
  // Only the first item is named; three items give its name "and 2 more".
  std::string phrase = items.front().name.empty() ? "the trov" : items.front().name;
  if (items.size() > 1) phrase += " and " + std::to_string(items.size() - 1) + " more";
  return phrase;
}

}  // namespace trov
