#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/ProviderError.hpp"
#include "TrovCore/Service/TrovAPI.hpp"

namespace trov {

// The custom actions on items chosen in the file manager: copy a share
// link, make one with a chosen audience, lifetime and message, and file
// items against a job. Works in service ids; each call runs on the
// caller's thread and asks the service one item at a time.
class TrovActions {
 public:
  static constexpr std::string_view copyLinkAction = "example.trov.action.copylink";
  static constexpr std::string_view shareAction = "example.trov.action.share";
  static constexpr std::string_view jobNumberAction = "example.trov.action.job";

  // Why an action was not carried out, with its sentence for the person.
  class Refusal : public std::exception, public BridgedError {
   public:
    enum class Kind { notOurs, nothingChosen, noJobBook };

    static Refusal notOurs(std::string action) { return Refusal(Kind::notOurs, std::move(action)); }
    static Refusal nothingChosen() { return Refusal(Kind::nothingChosen, {}); }
    static Refusal noJobBook() { return Refusal(Kind::noJobBook, {}); }

    Kind kind() const { return kind_; }
    const std::string& action() const { return action_; }  // notOurs only
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    std::string errorDomain() const override { return "TrovProvider.TrovActions.Refusal"; }
    std::int64_t errorCode() const override { return static_cast<std::int64_t>(kind_); }
    std::optional<std::string> errorDescription() const override { return description_; }

    bool operator==(const Refusal& other) const {
      return kind_ == other.kind_ && action_ == other.action_;
    }

   private:
    Refusal(Kind kind, std::string action);
    Kind kind_;
    std::string action_;
    std::string description_;
  };

  explicit TrovActions(std::shared_ptr<TrovAPI> api) : api_(std::move(api)) {}

  // The service's item for each id, in order; the first failure ends it.
  std::vector<TrovItem> items(const std::vector<std::int64_t>& ids, std::stop_token stop) const;
  // A link for anyone, no expiry, no message.
  TrovShare copyLink(const std::vector<std::int64_t>& ids, std::stop_token stop) const;
  TrovShare share(const std::vector<std::int64_t>& ids, ShareAudience audience,
                  std::optional<ShareExpiry> expiry, const std::string& message,
                  std::stop_token stop) const;
  std::vector<TrovJob> findJobs(const std::string& query, std::stop_token stop) const;
  // The number of files the service filed.
  std::int64_t fileAgainstJob(const std::vector<std::int64_t>& ids, const TrovJob& job,
                              std::stop_token stop) const;
  // The copy-link action; any other identifier is refused as not ours.
  TrovShare perform(std::string_view action, const std::vector<std::int64_t>& ids,
                    std::stop_token stop) const;

  // "a.txt", "a.txt and 2 more", "the trov" for a nameless first item.
  static std::string describe(const std::vector<TrovItem>& items);

 private:
  std::vector<std::string> paths(const std::vector<std::int64_t>& ids, std::stop_token stop) const;

  std::shared_ptr<TrovAPI> api_;
};

}  // namespace trov
