#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/CodeSignature.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/ZipArchive.hpp"
#include "TrovCore/Update/TrovVersion.hpp"
#include "TrovCore/Update/UpdateFeed.hpp"

namespace trov {

// How long a call to the update site may take, and how slowly its answer
// may come: the whole call ends after `deadline` (when there is one), and
// once any stretch of `over` brings fewer than `leastRate` bytes a second.
struct UpdatePace {
  std::optional<Seconds> deadline;
  std::int64_t leastRate;  // bytes a second
  Seconds over;
};

// What the update site may send: the feed is a few hundred bytes, a build
// at most its published size. A build has no deadline: its least rate and
// its size bound it (a link that keeps to the rate brings any build in),
// while a feed must come within a minute. Each follows at most
// `mostRedirects` redirects.
struct UpdateNetworkLimits {
  std::int64_t mostFeedBytes = 262'144;
  UpdatePace feed{Seconds{60}, 512, Seconds{20}};
  UpdatePace download{std::nullopt, 4'096, Seconds{60}};
  int mostRedirects = 10;
};

// Fetches the feed, and downloads, checks, unpacks and stages a build in the
// update folder:
//   Trov.app        the staged build
//   work-<UUID>/    one staging's working folder (the download as it comes
//                   in, Trov.zip, unpacked/), removed when that staging
//                   ends, whatever its outcome, and any left by a staging
//                   cut short when the updater starts (clearLeftovers)
//   swap.sh         the swap script, written at quit
// Blocking calls for a worker thread; a copy is cheap and keeps no state.
class UpdateFetch {
 public:
  // A failure of the site or of the archive; what() is the phrase.
  class Problem : public std::exception {
   public:
    static Problem site(std::string text) { return Problem(std::move(text)); }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    friend bool operator==(const Problem& a, const Problem& b) { return a.text_ == b.text_; }

   private:
    explicit Problem(std::string text) : text_(std::move(text)) {}
    std::string text_;
  };

  // Fractions 0…1; called on any thread.
  using Progress = std::function<void(double)>;

  // Turns the session's byte counts into fractions, told only when they have
  // moved by more than 2 %; against the feed's size when the server sends
  // no length, and not at all when neither is known.
  class DownloadWatcher {
   public:
    DownloadWatcher(std::int64_t bytes, Progress progress)
        : bytes_(bytes), progress_(std::move(progress)) {}
    void didWrite(std::int64_t written, std::int64_t expected);

   private:
    std::int64_t bytes_;
    Progress progress_;
    double lastSaid_ = 0;
  };

  using Pace = UpdatePace;
  using NetworkLimits = UpdateNetworkLimits;

  UpdateFetch(std::filesystem::path folder, HttpSession& session, CodeSignature::Keyring keyring,
              ZipArchive::Limits limits = {}, NetworkLimits network = {})
      : folder_(std::move(folder)),
        session_(&session),
        keyring_(std::move(keyring)),
        limits_(limits),
        network_(network) {}

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path stagedApp() const { return folder_ / "Trov.app"; }
  const CodeSignature::Keyring& keyring() const { return keyring_; }

  // GET with a 20 s idle time-out, within the feed's pace and size, and
  // redirects followed only to https addresses (any host: the hash and the
  // signature decide what is accepted), a bounded number of them; only a
  // 200 answer is read. Throws Problem (saying which bound the site broke),
  // UpdateFeed::Problem, UrlError or Cancelled.
  UpdateFeed feed(const std::string& url, std::stop_token stop) const;

  // Downloads the feed's build into a working folder (300 s idle time-out,
  // the download's pace, at most its published size, redirects as for the
  // feed), checks its hash, unpacks it, checks the Trov.app at its top and
  // moves that to stagedApp(), replacing an earlier one. Gives the staged
  // version. Throws Problem, UpdateVerify::Problem, UrlError, FileError,
  // std::filesystem::filesystem_error, std::system_error or Cancelled; the
  // working folder is gone afterwards either way.
  TrovVersion stage(const UpdateFeed& feed, const Progress& progress, std::stop_token stop) const;

  // Throws Problem "the zip would not unpack (" + the unpacker's reason +
  // ")" when the archive is refused.
  void unzip(const std::filesystem::path& archive, const std::filesystem::path& into,
             std::stop_token stop) const;

  // Removes the working folders (and the downloads in them) that stagings
  // cut short left behind: a killed program never ran its clean-up. Only
  // while no staging runs.
  void clearLeftovers() const;

 private:
  std::filesystem::path download(const UpdateFeed& feed, const std::filesystem::path& work,
                                 const Progress& progress, std::stop_token stop) const;

  std::filesystem::path folder_;
  HttpSession* session_;
  CodeSignature::Keyring keyring_;
  ZipArchive::Limits limits_;
  NetworkLimits network_;
};

}  // namespace trov
