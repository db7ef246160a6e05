#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Platform/CodeSignature.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/ZipArchive.hpp"
#include "TrovCore/Update/TrovVersion.hpp"
#include "TrovCore/Update/UpdateFeed.hpp"

namespace trov {

// Fetches the feed, and downloads, checks, unpacks and stages a build in the
// update folder:
//   Trov.app        the staged build
//   work-<UUID>/    one staging's working folder (Trov.zip, unpacked/),
//                   removed when that staging ends, whatever its outcome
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

  UpdateFetch(std::filesystem::path folder, HttpSession& session, CodeSignature::Keyring keyring,
              ZipArchive::Limits limits = {})
      : folder_(std::move(folder)),
        session_(&session),
        keyring_(std::move(keyring)),
        limits_(limits) {}

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path stagedApp() const { return folder_ / "Trov.app"; }
  const CodeSignature::Keyring& keyring() const { return keyring_; }

  // GET with a 20 s time-out; only a 200 answer is read. Throws Problem,
  // UpdateFeed::Problem, UrlError or Cancelled.
  UpdateFeed feed(const std::string& url, std::stop_token stop) const;

  // Downloads the feed's build (300 s time-out, at most its published size),
  // checks its hash, unpacks it, checks the Trov.app at its top and moves
  // that to stagedApp(), replacing an earlier one. Gives the staged version.
  // Throws Problem, UpdateVerify::Problem, UrlError, FileError,
  // std::filesystem::filesystem_error, std::system_error or Cancelled; the
  // working folder is gone afterwards either way.
  TrovVersion stage(const UpdateFeed& feed, const Progress& progress, std::stop_token stop) const;

  // Throws Problem "the zip would not unpack" when the archive is refused.
  void unzip(const std::filesystem::path& archive, const std::filesystem::path& into,
             std::stop_token stop) const;

 private:
  std::filesystem::path download(const UpdateFeed& feed, const std::filesystem::path& work,
                                 const Progress& progress, std::stop_token stop) const;

  std::filesystem::path folder_;
  HttpSession* session_;
  CodeSignature::Keyring keyring_;
  ZipArchive::Limits limits_;
};

}  // namespace trov
