/*
 * Turns the person's choices into one share request and its link into what the window and the
 * activity list say. make copies the choices when it starts, runs the request through background_,
 * and its callback fills the clipboard, the published fields and the activity list in turn. cancel
 * is final for the model: cancelled_ is not cleared again, and make and its callbacks check it.
 */
#include "ShareModel.hpp"

#include "FinderUIText.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

namespace trov {

ShareModel::ShareModel(FinderUIPorts ports, TrovActions actions, std::vector<std::int64_t> ids,
                       std::string clientName)
    : ports_(std::move(ports)),
      actions_(std::move(actions)),
      ids_(std::move(ids)),
      clientName_(std::move(clientName)),
      background_(ports_.queue) {}

void ShareModel::load() {
  background_.run<std::vector<TrovItem>>(
      [actions = actions_, ids = ids_](std::stop_token stop) { return actions.items(ids, stop); },
      [this](std::vector<TrovItem> found) { items.set(std::move(found)); },
      [this](std::exception_ptr error) { problem.set(describe(error)); });
}

void ShareModel::make() {
  if (working.get() || cancelled_) return;
  working.set(true);
  problem.set(std::nullopt);
  // A stop source stays stopped once asked, so each request gets its own, and cancel reaches the
  // newest.
  making_ = std::stop_source();
  background_.run<TrovShare>(
      [actions = actions_, ids = ids_, audience = audience.get(), expiry = expiry.get(),
       message = message.get()](std::stop_token stop) {
        return actions.share(ids, audience, expiry, message, stop);
      },
      [this](TrovShare share) {
        if (cancelled_) {
          if (ports_.log)
            ports_.log(LogLevel::info, "the link was made after Cancel; it was not copied");
          return;
        }
        const bool onClipboard = ports_.clipboard.setText(share.url);
        if (!onClipboard && ports_.log)
          ports_.log(LogLevel::error, "the link was not copied: Trov is not running to take it");
        // Set before made: title and sentence look at made first and then at copied, so a redraw
        // caused by made must find the right answer here.
        copied.set(onClipboard);
        made.set(share);
        ActivityEntry entry;
        entry.at = ports_.queue.clock().now();
        entry.text = activityText(share);
        entry.kind = "share";
        SharedActivity::append(entry, ports_.group);
        working.set(false);
      },
      [this](std::exception_ptr error) {
        if (cancelled_) return;
        problem.set(describe(error));
        working.set(false);
      },
      making_.get_token());
}

void ShareModel::cancel() {
  // Stopping is a request that may come too late; the flag lets the callbacks drop a link or an
  // error that arrives anyway.
  cancelled_ = true;
  making_.request_stop();
}

std::string ShareModel::title() const {
  if (made.get()) return copied.get() ? "Link copied" : "Link made";
  const std::string what = TrovActions::describe(items.get());
  return "Share " + (what.empty() ? std::string("this") : what);
}

std::string ShareModel::sentence() const {
  if (!made.get()) return {};
  std::vector<std::string> parts;
  if (made->value().audience) parts.push_back(*made->value().audience);
  if (made->value().expires) parts.push_back("runs out " + *made->value().expires);
  // With the audience "Team" and the expiry "Friday" this gives "Team · runs out Friday"; with one
  // of them there is no dot.
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : " \u00B7 ") + part;
  if (copied.get()) return joined;
  const std::string notCopied =
      "The link was made, but Trov is not running to put it on the clipboard. Select it above and "
      "copy it.";
  return joined.empty() ? notCopied : notCopied + "\n" + joined;
}

std::string ShareModel::activityText(const TrovShare& share) const {
  // The share's own audience goes before the label of the picked one, which is used when the
  // answer names none.
  const std::string who = share.audience ? *share.audience : label(audience.get(), clientName_);
  const std::string when = share.expires ? "runs out " + *share.expires : "no expiry given";
  return "Shared " + TrovActions::describe(items.get()) + " with " + lowerFirst(who) + ", " + when;
}

}  // namespace trov
